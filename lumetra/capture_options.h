#pragma once
// The capture subcommand's arguments: every option read into one value before anything is opened,
// the usage text, and the one-line description of what is recorded.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "screen/camera/camera_rect.h"
#include "screen/capture/screen_source_config.h"

namespace tal::lumetra {

struct CaptureOptions {
  std::optional<screen::CaptureSubject> subject;
  std::optional<std::string> out;
  std::optional<double> seconds;
  bool noPointer = false;
  bool stopOnStdinClose = false;
  bool narration = false;
  std::optional<std::string> micUID;
  std::optional<std::string> micName;
  bool micMissing = false;
  std::optional<std::string> camera;
  screen::CameraRect cameraRect = screen::CameraRect::initial();
  std::string cameraShape = "circle";
  bool cameraMirrorPreview = false;
  bool shortcuts = false;
  screen::ScreenSourceConfig config;

  // How parsing ended when it did not give options: a usage error (its message, exit 64) or help
  // (the text for standard output, exit 0). Messages carry no final line feed.
  struct Exit {
    int status = 64;
    std::string message;
    bool operator==(const Exit&) const = default;
  };
  // `args` are the arguments after the word "capture".
  static std::expected<CaptureOptions, Exit> parse(std::span<const std::string> args);

  bool operator==(const CaptureOptions&) const = default;
};

// The capture usage text, without a final line feed.
extern const std::string_view kCaptureUsage;

namespace CaptureCommand {
// "window 12", "display 3", "area {{10, 20}, {300.5, 200}} on display 1", "synthetic 2880x1864".
std::string describe(const screen::CaptureSubject& subject);
}  // namespace CaptureCommand

}  // namespace tal::lumetra
