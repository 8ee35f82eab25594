#pragma once
// Finds where on screen the window of a process is. The search widens from the process to its
// ancestors, to the process held responsible for it and to every running instance of a bundle
// identifier, then takes the front-most ordinary, visible and reasonably large window any of them
// owns. Nothing here fails loudly: whatever cannot be read only narrows the search.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process_info.h"
#include "platform/windows/window_list.h"
#include "platform/workspace/workspace.h"

namespace sidecar::core {

namespace WindowLocator {

using platform::windows::Bounds;

// One entry of the window list, as far as the locator needs it.
struct Window {
  int32_t pid = 0;
  int64_t layer = 0;  // 0: the normal application layer
  double alpha = 1.0;
  Bounds bounds;
  friend bool operator==(const Window&, const Window&) = default;
};

// The record keys the locator reads.
inline constexpr std::array<std::string_view, 4> readKeys{platform::windows::kWindowOwnerPID,
                                                          platform::windows::kWindowLayer,
                                                          platform::windows::kWindowAlpha,
                                                          platform::windows::kWindowBounds};

inline constexpr double minimumWidth = 400;
inline constexpr double minimumHeight = 300;
inline constexpr int defaultMaxDepth = 16;

// The bounds of the chosen window of `pid` (or of a running instance of `bundleID`), or nothing.
std::optional<Bounds> locate(const platform::windows::WindowList& windows, platform::process::ProcessInfoSource& processes,
                             platform::workspace::Workspace& workspace, int32_t pid,
                             const std::optional<std::string>& bundleID);

// Nothing when the record lacks a usable owner or bounds.
std::optional<Window> window(const platform::windows::Record& from);

// The process ids whose windows count.
std::set<int32_t> owners(platform::process::ProcessInfoSource& processes, platform::workspace::Workspace& workspace,
                         int32_t of, const std::optional<std::string>& bundleID, int maxDepth = defaultMaxDepth);

// The bounds of the first window (front to back) that qualifies.
std::optional<Bounds> pick(const std::vector<Window>& windows, const std::set<int32_t>& owners);

}  // namespace WindowLocator

}  // namespace sidecar::core
