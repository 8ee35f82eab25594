#pragma once
// One-line JSON answers of the recording tool's query commands: the frontmost application, an
// activation request, and recognised text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace tal::screen {

using FocusValue = std::variant<std::nullptr_t, bool, int64_t, std::string>;
// Keys sort in ascending order as they are written out.
using FocusObject = std::map<std::string, FocusValue>;

struct AppFocus {
  static FocusObject frontmostLine(std::optional<int32_t> pid, const std::optional<std::string>& bundleID,
                                   const std::optional<std::string>& name);
  static FocusObject activateLine(bool activated, const std::optional<std::string>& reason);
  // Compact JSON with sorted keys, escaping '/' as "\/"; no line feed. Never fails.
  static std::string json(const FocusObject& object);
};

}  // namespace tal::screen
