#include "screen/capture/screen_events.h"

#include "base/unicode.h"
#include "sidecar/core/sidecar_event.h"

namespace tal::screen {

namespace ScreenEvents {

std::optional<std::string> line(const Event& event) {
  auto json = sidecar::core::deterministicJSON(event, {.escapeSlashes = true, .repairUTF8 = true});
  if (!json) return std::nullopt;
  return "SCREEN_EVENT " + *json;
}

Event geometry(const TargetGeometryEvent& event) {
  return Event{
      {"event", "geometry"},
      {"kind", rawValue(event.kind)},
      {"frame", {{"x", event.frame.minX()}, {"y", event.frame.minY()}, {"w", event.frame.w()}, {"h", event.frame.h()}}},
      {"display_id", event.displayID},
      {"backing_scale", event.backingScale},
      {"on_screen", event.onScreen},
  };
}

Event targetLost(CaptureTarget::Kind kind, std::string_view reason, bool stopping) {
  return Event{{"event", "target-lost"}, {"kind", rawValue(kind)}, {"reason", reason}, {"stopping", stopping}};
}

Event marked(int64_t seq, int64_t tMs, std::string_view tUTC) {
  return Event{{"event", "marked"}, {"seq", seq}, {"t_ms", tMs}, {"t_utc", tUTC}};
}

Event markFailed(std::string_view reason) {
  return Event{{"event", "mark-failed"}, {"reason", reason}};
}

Event camera(const CameraRecorderState& state) {
  Event e{{"event", "camera"}};
  const auto withDevice = [&](const char* name, const std::optional<CameraDeviceInfo>& device) {
    e["state"] = name;
    if (!device) return;
    e["unique_id"] = device->uniqueID;
    e["name"] = device->name;
  };
  if (const auto* recording = std::get_if<CameraRecorderState::Recording>(&state.value)) {
    withDevice("recording", recording->device);
  } else if (const auto* resumed = std::get_if<CameraRecorderState::Resumed>(&state.value)) {
    withDevice("resumed", resumed->device);
  } else {
    e["state"] = "lost";
    e["reason"] = std::get<CameraRecorderState::Lost>(state.value).reason;
  }
  return e;
}

Event microphone(const MicrophoneChoice& choice) {
  Event e{{"event", "microphone"}, {"name", choice.name}, {"fallback", choice.fallback()}};
  if (choice.requested) e["requested"] = *choice.requested;
  if (choice.matches >= 2) {
    e["ambiguous"] = true;
    e["matches"] = choice.matches;
  }
  return e;
}

std::function<void(const TargetGeometryEvent&)> geometryPrinter(std::function<void(const std::string&)> print) {
  return [print = std::move(print)](const TargetGeometryEvent& event) {
    if (const auto text = line(geometry(event)); text && print) print(*text);
  };
}

std::function<void(CaptureTarget::Kind, const std::string&, bool)> targetLostPrinter(
    std::function<void(const std::string&)> print) {
  return [print = std::move(print)](CaptureTarget::Kind kind, const std::string& reason, bool stopping) {
    if (const auto text = line(targetLost(kind, reason, stopping)); text && print) print(*text);
  };
}

}  // namespace ScreenEvents

std::vector<CaptureStdinCommand> StdinCommandReader::feed(std::string_view chunk) {
  std::vector<CaptureStdinCommand> out;
  for (const char byte : chunk) {
    if (byte == '\n') {
      if (!discarding_) {
        if (auto c = command(buffer_)) out.push_back(std::move(*c));
      }
      discarding_ = false;
      buffer_.clear();
      continue;
    }
    if (discarding_) continue;
    const bool full = buffer_.size() >= maxLineBytes;
    buffer_ += byte;
    if (full) {
      out.push_back({CaptureStdinCommand::Unknown{base::repairUTF8(std::string_view(buffer_).substr(0, 64)) + "…"}});
      buffer_.clear();
      // Release what the long line held: the reader lives as long as standard input does.
      buffer_.shrink_to_fit();
      discarding_ = true;
    }
  }
  return out;
}

std::optional<CaptureStdinCommand> StdinCommandReader::command(std::string_view line) {
  const std::string text = base::trimSpacesTabsAndNewlines(base::repairUTF8(line));
  if (text.empty()) return std::nullopt;
  if (text == "mark") return CaptureStdinCommand{CaptureStdinCommand::Mark{}};
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) pieces.push_back(std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  if (!pieces.empty() && pieces.front() == "camera-rect") {
    if (auto rect = CameraRect::parse(std::span<const std::string_view>(pieces).subspan(1))) {
      return CaptureStdinCommand{CaptureStdinCommand::CameraRect{*rect}};
    }
  }
  return CaptureStdinCommand{CaptureStdinCommand::Unknown{base::prefixCharacters(text, 64)}};
}

}  // namespace tal::screen
