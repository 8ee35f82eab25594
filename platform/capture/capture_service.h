#pragma once
// Screen capture as the recording tool and the Pontiq helper's presenter use it. So far: the
// shareable content, what may be captured now (windows with their owning applications, displays
// and applications).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/display_server.h"

namespace platform::capture {

using platform::display::Bounds;

struct RunningApplication {
  int32_t processID = 0;
  std::optional<std::string> bundleIdentifier;  // absent when the application has none
  std::string applicationName;
  bool operator==(const RunningApplication&) const = default;
};

struct Window {
  uint32_t windowID = 0;
  std::optional<RunningApplication> owningApplication;
  std::optional<std::string> title;
  Bounds frame;  // global display points
  int64_t windowLayer = 0;
  bool onScreen = false;
  bool operator==(const Window&) const = default;
};

struct Display {
  uint32_t displayID = 0;
  Bounds frame;  // global display points
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const Display&) const = default;
};

struct ShareableContent {
  std::vector<Window> windows;  // front to back
  std::vector<Display> displays;
  std::vector<RunningApplication> applications;
  bool operator==(const ShareableContent&) const = default;
};

struct ContentQuery {
  bool excludeDesktopWindows = false;
  bool onScreenWindowsOnly = true;
};

// A capture error as the platform reports it.
struct CaptureError {
  std::string description;
  std::string domain;
  int64_t code = 0;
  bool operator==(const CaptureError&) const = default;
};

inline constexpr const char* kCaptureErrorDomain = "talvane.capture";
// The window list could not be read.
inline constexpr int64_t kErrorWindowListUnreadable = 1;

class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // What may be captured now. Blocks until the answer is in.
  virtual std::expected<ShareableContent, CaptureError> shareableContent(const ContentQuery& query) = 0;
};

}  // namespace platform::capture
