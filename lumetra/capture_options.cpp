#include "lumetra/capture_options.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "screen/camera/camera_layout.h"

namespace tal::lumetra {

const std::string_view kCaptureUsage = R"USAGE(usage:
  lumetra capture (--window <id> | --area <displayID>:<x>,<y>,<w>,<h> | --display <id> | --synthetic <W>x<H>)
                  --out <dir> [--exclude-bundle <id>]… [--seconds N] [--fps N] [--no-pointer]
                  [--pixel-format bgra|rgbahalf|x420] [--quality Q]
                  [--camera <uniqueID|default> [--camera-rect x,y,size] [--camera-shape S] [--camera-mirror-preview]]
                  [--shortcuts]

  --window <id>        CGWindowID from `lumetra targets` (the default, tightest scope)
  --area D:x,y,w,h     one rectangle of display D (CGDirectDisplayID == Electron's display.id), in
                       GLOBAL points with the top-left origin (CGDisplayBounds / Electron DIP space).
                       Clamped to the display, snapped outward to whole points and to even pixels;
                       the take's target IS the rectangle (pointer x/y relative to its top-left)
  --exclude-bundle <id> (area) leave this application's windows out of the video and the AX layer;
                       repeatable. lumetra's own windows are always left out
  --display <id>       whole display, excluding lumetra's own windows
  --synthetic WxH      no ScreenCaptureKit / no TCC: a generated pattern through the same
                       writer, frames.jsonl and take.json path (durability + file checks)
  --out <dir>          take directory; must be empty or absent
  --seconds N          stop after N s of capture (default: run until Ctrl-C)
  --fps N              minimumFrameInterval = 1/N (default 10; sharpness matters, rate doesn't)
  --no-pointer         skip the pointer / accessibility side channels
  --pixel-format F     rgbahalf (64RGBAHalf → HEVC Main10; the default, falls back to bgra if refused)
                       | bgra (32BGRA → HEVC Main) | x420 (10-bit 4:2:0 → Main10). Explicit = no fallback
  --quality Q          HEVC constant quality 0…1 (default 0.9)
  --stop-on-stdin-close stop when the supervising app exits, and speak SCREEN_EVENT lines on stdout;
                       stdin also takes newline-delimited commands: `mark` (flag this moment)
  --narration          record the default microphone to narration.m4a beside the video;
                       the take does not start without it
  --mic <uniqueID>     record this AVCaptureDevice instead of the default microphone
  --mic-name <name>    prefer the microphone with this name; the default microphone if none matches
                       (several with that name: the first, reported as ambiguous)
  --mic-missing <name> the app's chosen microphone is not plugged in: record the default and report
                       a fallback naming it (never open another device that shares its name)
  --camera <id>        record the camera bubble's own track: camera.mov (H.264 720p, 30 fps) +
                       camera-frames.jsonl + the camera-layout layer. <id> from `devices --cameras`, or
                       `default`. Asks macOS for the camera if it never has (start this only from a click).
                       Losing the camera never stops the take. stdin also takes
                       `camera-rect x y size visible reason` (x, y, size target-normalized; reason
                       start|drag|hidden|camera-lost)
  --camera-rect x,y,size  where the bubble starts (default 1,1,0.25: bottom-right, medium)
  --camera-shape S     circle (default) | rounded-square | rounded-16x9, for the player
  --camera-mirror-preview  the presenter's preview was mirrored (the recording never is)
  --shortcuts          record keyboard shortcuts (⌘/⌃/⌥ combos and a few special keys, never typing)
                       to the shortcuts layer. Needs Input Monitoring, which this never asks for:
                       without it the layer says input-monitoring-missing and the take goes on

writes <dir>/video.mov (native backing resolution, PTS 0 == t0), frames.jsonl, take.json,
and layers/<kind>.<id>/ from the side channels (and camera.mov + camera-frames.jsonl with --camera).)USAGE";

namespace {

// A whole decimal integer with an optional sign and nothing else.
template <typename T>
std::optional<T> wholeInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole text read as strtod reads it in the C locale (hexadecimal forms, "inf" included);
// NaN and anything left over are refused.
std::optional<double> cDouble(const std::string& text) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = ::strtod_l(text.c_str(), &end, c);
  if (end != text.c_str() + text.size() || std::isnan(v)) return std::nullopt;
  return v;
}

std::optional<screen::PixelSize> syntheticSize(std::string_view value) {
  std::string lower(value);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::vector<int64_t> numbers;
  size_t begin = 0;
  for (;;) {
    const size_t x = lower.find('x', begin);
    const std::string_view piece = std::string_view(lower).substr(begin, x == std::string::npos ? x : x - begin);
    if (!piece.empty()) {
      if (auto n = wholeInteger<int64_t>(piece)) numbers.push_back(*n);
    }
    if (x == std::string::npos) break;
    begin = x + 1;
  }
  if (numbers.size() != 2 || numbers[0] < 16 || numbers[1] < 16) return std::nullopt;
  return screen::PixelSize{numbers[0], numbers[1]};
}

std::unexpected<CaptureOptions::Exit> refuse(std::string message) {
  return std::unexpected(CaptureOptions::Exit{64, std::move(message)});
}

std::string withUsage(std::string message) { return message + "\n\n" + std::string(kCaptureUsage); }

// NSStringFromRect's numbers: %g.
std::string g(double v) { return fmt::sprintf("%g", v); }

}  // namespace

std::expected<CaptureOptions, CaptureOptions::Exit> CaptureOptions::parse(std::span<const std::string> args) {
  CaptureOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    const auto takesValue = [&](std::string_view word) {
      return word == "--window" || word == "--area" || word == "--display" || word == "--synthetic" ||
             word == "--exclude-bundle" || word == "--out" || word == "--seconds" || word == "--fps" ||
             word == "--mic" || word == "--mic-name" || word == "--mic-missing" || word == "--camera" ||
             word == "--camera-rect" || word == "--camera-shape" || word == "--pixel-format" || word == "--quality";
    };
    if (a == "-h" || a == "--help") return std::unexpected(Exit{0, std::string(kCaptureUsage)});
    if (a == "--no-pointer") {
      o.noPointer = true;
    } else if (a == "--stop-on-stdin-close") {
      o.stopOnStdinClose = true;
    } else if (a == "--narration") {
      o.narration = true;
    } else if (a == "--camera-mirror-preview") {
      o.cameraMirrorPreview = true;
    } else if (a == "--shortcuts") {
      o.shortcuts = true;
    } else if (takesValue(a)) {
      const auto v = value();
      if (!v) return refuse(withUsage(a + " requires a value"));
      if (a == "--window") {
        const auto n = wholeInteger<uint32_t>(*v);
        if (!n) return refuse("--window requires a numeric CGWindowID");
        o.subject = screen::CaptureSubject{screen::CaptureSubject::Window{*n}};
      } else if (a == "--display") {
        const auto n = wholeInteger<uint32_t>(*v);
        if (!n) return refuse("--display requires a numeric CGDirectDisplayID");
        o.subject = screen::CaptureSubject{screen::CaptureSubject::Display{*n}};
      } else if (a == "--area") {
        auto request = screen::AreaGeometry::parse(*v);
        if (!request) return refuse(request.error().description());
        o.subject = screen::CaptureSubject{screen::CaptureSubject::Area{*request}};
      } else if (a == "--synthetic") {
        const auto size = syntheticSize(*v);
        if (!size) return refuse("--synthetic takes WxH, e.g. 2880x1864");
        o.subject = screen::CaptureSubject{screen::CaptureSubject::Synthetic{*size}};
      } else if (a == "--exclude-bundle") {
        o.config.excludeBundleIDs.push_back(*v);
      } else if (a == "--out") {
        o.out = *v;
      } else if (a == "--seconds") {
        const auto s = cDouble(*v);
        if (!s || !(*s > 0)) return refuse("--seconds requires a positive number");
        o.seconds = *s;
      } else if (a == "--fps") {
        const auto n = wholeInteger<int64_t>(*v);
        if (!n || *n < 1 || *n > 120) return refuse("--fps requires 1\u2026120");
        o.config.fps = *n;
      } else if (a == "--mic") {
        o.micUID = *v;
      } else if (a == "--mic-name") {
        o.micName = *v;
      } else if (a == "--mic-missing") {
        o.micName = *v;
        o.micMissing = true;
      } else if (a == "--camera") {
        o.camera = *v;
      } else if (a == "--camera-rect") {
        const auto rect = screen::CameraRect::parseInitial(*v);
        if (!rect) return refuse("--camera-rect takes x,y,size (x, y in 0\u20261, size in (0, 1])");
        o.cameraRect = *rect;
      } else if (a == "--camera-shape") {
        if (!screen::CameraLayout::shapes().contains(*v)) {
          return refuse("--camera-shape: circle | rounded-square | rounded-16x9");
        }
        o.cameraShape = *v;
      } else if (a == "--pixel-format") {
        const auto f = screen::capturePixelFormat(*v);
        if (!f) return refuse("--pixel-format: bgra | rgbahalf | x420");
        o.config.pixelFormat = *f;
        o.config.allowFormatFallback = false;
      } else if (a == "--quality") {
        const auto q = cDouble(*v);
        if (!q || !(*q > 0 && *q <= 1)) return refuse("--quality requires 0 < Q \u2264 1");
        o.config.quality = *q;
      }
    } else {
      return refuse(withUsage("capture: unknown argument '" + a + "'"));
    }
  }
  return o;
}

namespace CaptureCommand {
std::string describe(const screen::CaptureSubject& subject) {
  using S = screen::CaptureSubject;
  if (const auto* w = std::get_if<S::Window>(&subject.value)) return "window " + std::to_string(w->windowID);
  if (const auto* d = std::get_if<S::Display>(&subject.value)) return "display " + std::to_string(d->displayID);
  if (const auto* a = std::get_if<S::Area>(&subject.value)) {
    const auto& r = a->request.rect;
    return "area {{" + g(r.x) + ", " + g(r.y) + "}, {" + g(r.width) + ", " + g(r.height) + "}} on display " +
           std::to_string(a->request.displayID);
  }
  return "synthetic " + std::get<S::Synthetic>(subject.value).size.description();
}
}  // namespace CaptureCommand

}  // namespace tal::lumetra
