#pragma once
// What a screen capture records and how: the subject, the source's settings, the pixel formats,
// the movie writer's share of the settings, and the clocks of the take's first written frame.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "screen/capture/area_geometry.h"
#include "screen/capture/geometry.h"
#include "screen/capture/take_model.h"

namespace tal::screen {

struct CaptureSubject {
  struct Window {
    uint32_t windowID;
    bool operator==(const Window&) const = default;
  };
  struct Display {
    uint32_t displayID;
    bool operator==(const Display&) const = default;
  };
  struct Area {
    AreaRequest request;
    bool operator==(const Area&) const = default;
  };
  struct Synthetic {
    PixelSize size;  // a generated moving pattern; needs no screen and no permission
    bool operator==(const Synthetic&) const = default;
  };
  std::variant<Window, Display, Area, Synthetic> value;
  bool operator==(const CaptureSubject&) const = default;
};

enum class CapturePixelFormat { bgra8, rgbaHalf, ycbcr10 };

namespace PixelFormats {
inline constexpr std::array<CapturePixelFormat, 3> allCases = {CapturePixelFormat::bgra8, CapturePixelFormat::rgbaHalf,
                                                               CapturePixelFormat::ycbcr10};
}  // namespace PixelFormats

std::string_view rawValue(CapturePixelFormat f);  // "bgra", "rgbahalf", "x420"
std::optional<CapturePixelFormat> capturePixelFormat(std::string_view raw);
uint32_t osType(CapturePixelFormat f);  // four-character pixel format code: 'BGRA', 'RGhA', 'x420'
bool tenBit(CapturePixelFormat f);
std::string_view hevcProfileName(CapturePixelFormat f);  // "Main10" for ten-bit formats, else "Main"

struct VideoEncoding {
  int64_t fps = 10;
  CapturePixelFormat pixelFormat = CapturePixelFormat::rgbaHalf;
  double quality = 0.9;
  double keyframeIntervalSeconds = 10.0;
  double fragmentIntervalSeconds = 1.0;
  bool operator==(const VideoEncoding&) const = default;
};

struct ScreenSourceConfig {
  int64_t fps = 10;
  CapturePixelFormat pixelFormat = CapturePixelFormat::rgbaHalf;
  bool allowFormatFallback = true;  // may retry in bgra8 when a ten-bit format is refused
  int64_t queueDepth = 4;
  bool showsCursor = true;
  double quality = 0.9;
  double geometryPollInterval = 0.5;
  double windowFramePollInterval = 0.1;
  double keyframeIntervalSeconds = 10.0;
  double fragmentIntervalSeconds = 1.0;
  double startProgressInterval = 5.0;
  std::vector<std::string> excludeBundleIDs;

  VideoEncoding encoding() const { return encoding(pixelFormat); }
  VideoEncoding encoding(CapturePixelFormat format) const {
    return VideoEncoding{fps, format, quality, keyframeIntervalSeconds, fragmentIntervalSeconds};
  }
  bool operator==(const ScreenSourceConfig&) const = default;
};

// The clocks of the first frame written to the movie; its presentation time became t0.
struct FirstFrameClock {
  uint64_t ptsHostNs = 0;
  std::optional<uint64_t> displayTimeHostNs;
  uint64_t arrivalHostNs = 0;
  uint64_t provisionalHostNs = 0;
  PixelSize pixelSize;
  std::optional<double> contentScale;
  std::optional<double> scaleFactor;
  std::optional<Rect> contentRect;
  bool operator==(const FirstFrameClock&) const = default;
};

}  // namespace tal::screen
