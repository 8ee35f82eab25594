#pragma once
// The helper's command line: a pure parser that prints nothing and never exits.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pontiq::core {

struct HelperOptions {
  std::optional<std::string> keyFile;
  std::optional<std::string> audioMarker;
  bool restoreAudio = false;
  bool conformance = false;
  bool operator==(const HelperOptions&) const = default;
};

namespace arguments {
struct Run {
  HelperOptions options;
  bool operator==(const Run&) const = default;
};
struct Usage {
  std::string message;
  bool operator==(const Usage&) const = default;
};
struct Version {
  bool operator==(const Version&) const = default;
};
struct Help {
  bool operator==(const Help&) const = default;
};
}  // namespace arguments

using ArgumentsParse = std::variant<arguments::Run, arguments::Usage, arguments::Version, arguments::Help>;

// The arguments after the program name.
ArgumentsParse parseArguments(const std::vector<std::string>& args);

// Seven lines, no newline after the last.
extern const std::string_view usageText;

}  // namespace pontiq::core
