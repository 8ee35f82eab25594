#pragma once
// take.json: which take it is, when it ran on both clocks, what was recorded, and which movie
// segments, narration, camera recording and layer folders belong to it.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "screen/camera/camera_summary.h"
#include "screen/capture/take_model.h"

namespace tal::screen {

struct ManifestError {
  enum class Kind {
    notFinite,  // a floating-point member is NaN or infinite; JSON cannot hold it
    syntax,     // the bytes are not JSON
    decode,     // a required key is missing or a value has the wrong type
    read,       // the file could not be read
    write,      // the file could not be written
  };
  Kind kind = Kind::decode;
  std::string detail;

  std::string description() const;
};
std::ostream& operator<<(std::ostream& os, const ManifestError& e);

struct TakeManifest {
  struct TargetSummary {
    struct Rect {
      double x = 0;
      double y = 0;
      double w = 0;
      double h = 0;
      static Rect of(const tal::screen::Rect& r) { return Rect{r.minX(), r.minY(), r.w(), r.h()}; }
      bool operator==(const Rect&) const = default;
    };

    std::string kind;
    std::optional<uint32_t> windowID;
    std::string displayID;
    std::optional<std::string> app;
    std::optional<std::string> bundleID;
    std::optional<std::string> title;
    double width = 0;
    double height = 0;
    std::optional<Rect> rect;

    // The summary of a target: an area has no app, bundle id or title but carries its rect.
    static TargetSummary of(const CaptureTarget& target);
    bool operator==(const TargetSummary&) const = default;
  };

  struct VideoSegment {
    std::string path;
    double startPtsMs = 0;
    double endPtsMs = 0;
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const VideoSegment&) const = default;
  };

  std::string takeID;
  std::string t0UTC;
  uint64_t t0HostNs = 0;
  std::optional<std::string> endedUTC;
  std::optional<std::string> video;
  std::optional<int64_t> videoWidth;
  std::optional<int64_t> videoHeight;
  double backingScale = 1.0;
  TargetSummary target;
  std::vector<std::string> layers;
  std::optional<std::vector<VideoSegment>> videoSegments;
  std::optional<std::string> narration;
  std::optional<double> narrationStartMs;
  std::optional<std::string> narrationDevice;
  std::optional<CameraSummary> camera;

  // The bytes of take.json: keys sorted, pretty-printed, "/" unescaped, one line feed at the end.
  std::expected<std::string, ManifestError> encodedJSON() const;
  static std::expected<TakeManifest, ManifestError> decode(std::string_view json);

  // Replaces <takeDir>/take.json atomically (the previous manifest stays whole on failure).
  std::expected<void, ManifestError> write(const std::string& takeDir) const;
  // Reads <takeDir>/take.json: a regular file of at most kMaximumBytes, anything else is a read error.
  static constexpr size_t kMaximumBytes = 16 * 1024 * 1024;
  static std::expected<TakeManifest, ManifestError> read(const std::string& takeDir);

  bool operator==(const TakeManifest&) const = default;
};

// Milliseconds from t0 to a host time, as the manifest's narration start: signed, fractional.
double msSinceT0(uint64_t hostNs, const ClockAnchor& anchor);

namespace TakeLayers {
// "layers/<name>" for every directory under <takeDir>/layers whose name does not begin with ".",
// sorted by code point; empty when the folder is missing or unreadable.
std::vector<std::string> list(const std::string& takeDir);
}  // namespace TakeLayers

}  // namespace tal::screen
