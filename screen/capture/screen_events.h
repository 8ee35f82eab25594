#pragma once
// The machine-readable half of a supervised capture: the event objects the engine reports, each
// written as one "SCREEN_EVENT {…}" line among the tool's human-readable output, and the commands
// the supervisor sends on standard input, read incrementally from whatever chunks arrive.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "screen/camera/camera_rect.h"
#include "screen/camera/camera_summary.h"
#include "screen/capture/geometry_event.h"
#include "screen/capture/take_model.h"
#include "screen/narration/narration_recorder.h"

namespace tal::screen {

namespace ScreenEvents {

// An event: a JSON object whose "event" key names its kind.
using Event = nlohmann::json;

// "SCREEN_EVENT " and the event as compact JSON with its keys sorted at every level and '/'
// escaped; nothing when the event is not an object or holds a number that is not finite. Text
// that is not UTF-8 is written with replacement characters.
std::optional<std::string> line(const Event& event);

Event geometry(const TargetGeometryEvent& event);
Event targetLost(CaptureTarget::Kind kind, std::string_view reason, bool stopping);
// An accepted mark: its sequence number, milliseconds from the take's t0 and wall-clock text.
Event marked(int64_t seq, int64_t tMs, std::string_view tUTC);
Event markFailed(std::string_view reason);
Event camera(const CameraRecorderState& state);
Event microphone(const MicrophoneChoice& choice);

// The geometry watch's event callbacks of a supervised take: each event handed to `print` as its
// line.
std::function<void(const TargetGeometryEvent&)> geometryPrinter(std::function<void(const std::string&)> print);
std::function<void(CaptureTarget::Kind, const std::string&, bool)> targetLostPrinter(
    std::function<void(const std::string&)> print);

}  // namespace ScreenEvents

struct CaptureStdinCommand {
  struct Mark {
    bool operator==(const Mark&) const = default;
  };
  struct CameraRect {
    ::tal::screen::CameraRect rect;
    bool operator==(const CameraRect&) const = default;
  };
  // Anything else that is not blank: its first 64 characters (an over-long line: its first 64
  // bytes and "…").
  struct Unknown {
    std::string text;
    bool operator==(const Unknown&) const = default;
  };
  std::variant<Mark, CameraRect, Unknown> value;
  bool operator==(const CaptureStdinCommand&) const = default;
};

// Standard input cut into commands, one per line feed, whatever the chunks it arrives in. A plain
// value: whoever shares one serialises its feeds.
class StdinCommandReader {
 public:
  // Longest line read, its line feed not counted. A longer one gives one `Unknown` as soon as it
  // passes the limit and is skipped up to its line feed, so a peer cannot grow the buffer.
  static constexpr size_t maxLineBytes = 1024;

  // The commands the chunk completes, in order; an unfinished line waits for the next chunk.
  std::vector<CaptureStdinCommand> feed(std::string_view chunk);
  // The command of one line without its line feed; nothing for a blank line.
  static std::optional<CaptureStdinCommand> command(std::string_view line);

  const std::string& buffer() const { return buffer_; }
  bool discarding() const { return discarding_; }

 private:
  std::string buffer_;
  bool discarding_ = false;
};

}  // namespace tal::screen
