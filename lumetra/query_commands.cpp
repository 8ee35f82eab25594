#include "lumetra/query_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "base/signals.h"
#include "base/unicode.h"
#include "lumetra/app_host.h"
#include "lumetra/arguments.h"
#include "lumetra/desktop.h"
#include "platform/media/ffmpeg_movie_composer.h"
#include "screen/camera/camera_devices.h"
#include "screen/capture/number_text.h"
#include "screen/capture/screen_geometry.h"
#include "screen/capture/target_enumerator.h"
#include "screen/capture/window_geometry.h"
#include "screen/capture/window_picker.h"
#include "screen/movie/take_mux.h"
#include "screen/pointer/ax_occlusion_probe.h"
#include "screen/pointer/live_ax_point_hit.h"
#include "sidecar/core/sidecar_event.h"

namespace tal::lumetra {

namespace {

using screen::CaptureTarget;
using screen::TargetEnumerator;

// The text, then spaces up to `width` terminal columns; a text already that wide gets one space.
std::string padded(std::string_view text, size_t width) {
  const size_t n = base::displayWidth(text);
  std::string out(text);
  out.append(n < width ? width - n : 1, ' ');
  return out;
}

// A frame value as an integer, truncated toward zero; "?" for one that is not finite or does not
// fit, which the enumerator never gives.
std::string truncated(double v) {
  if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return "?";
  return std::to_string(static_cast<int64_t>(v));
}

std::string pointsOf(const screen::Rect& r) {
  return truncated(r.width) + "x" + truncated(r.height);
}

// The one-line answers: sorted keys, no whitespace, and "/" written as "\/" as in frontmost and
// activate; nothing when the object cannot be written. A text that is not UTF-8 (a file name, a
// title read from another process) is written with the replacement character, as take.json writes
// it: an answer never fails on text, least of all once the mux has replaced its output.
std::optional<std::string> answerLine(const nlohmann::json& object) {
  return sidecar::core::deterministicJSON(object, {.escapeSlashes = true, .repairUTF8 = true});
}

// SIGINT, SIGTERM and SIGHUP during a mux, read on a thread of their own (the program holds them back
// in every thread; one inherited as ignored stays ignored): the unfinished movie beside the output is
// removed first, then the process ends as the signal asks, the output as it was. A mux stuck in a read
// is not waited for long.
class MuxSignals {
 public:
  explicit MuxSignals(screen::TakeMux::Stop& stop) : stop_(stop), watcher_({SIGINT, SIGTERM, SIGHUP}) {
    if (!watcher_.valid()) {
      // Unread, they keep their default effect.
      sigset_t set;
      sigemptyset(&set);
      for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      return;
    }
    watcher_.start([this](int signal) { deliver(signal); });
  }
  ~MuxSignals() { watcher_.stop(); }

  // The mux has returned: a signal that came meanwhile ends the process now, its movie removed.
  void muxEnded() {
    int caught;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      caught = caught_;
    }
    returned_.notify_all();
    if (caught != 0) base::endBySignal(caught);
  }

 private:
  static constexpr auto kPatience = std::chrono::seconds(5);

  void deliver(int signal) {
    {
      std::lock_guard lock(mu_);
      if (caught_ != 0) return;  // the first one decides
      caught_ = signal;
    }
    // Nothing begun: nothing to remove, and the mux begins nothing now.
    if (!stop_.request()) base::endBySignal(signal);
    std::unique_lock lock(mu_);
    if (!returned_.wait_for(lock, kPatience, [this] { return ended_; })) {
      stop_.removeNow();
      base::endBySignal(signal);
    }
  }

  screen::TakeMux::Stop& stop_;
  base::SignalWatcher watcher_;
  std::mutex mu_;
  std::condition_variable returned_;
  int caught_ = 0;
  bool ended_ = false;
};

Outcome printJson(const TargetEnumerator::Result& result, Services& s) {
  // Each window through the shared sorted-key writer; the list is those objects in order.
  std::string line = "[";
  for (const auto& w : result.windows) {
    if (!w.windowID) continue;
    const nlohmann::json object = {{"id", *w.windowID}, {"pid", w.pid}, {"app", w.app}, {"title", w.title}};
    const auto text = answerLine(object);
    if (!text) return commandError("the window list could not be written as JSON");
    if (line.size() > 1) line += ',';
    line += *text;
  }
  line += "]\n";
  s.io.out(line);
  return {};
}

}  // namespace

Outcome TargetsCommand::run(Arguments rest, Services& s) {
  const bool json = std::find(rest.begin(), rest.end(), "--json") != rest.end();
  const Desktop& d = *s.desktop;
  const TargetEnumerator enumerator(
      {d.permissions(), d.capture(), d.windows(), d.displays(), s.workspace, d.clock(), d.ownPid()});
  const auto result = enumerator.enumerate();
  if (!result) return commandError(result.error().description);
  if (json) return printJson(*result, s);

  const bool fallback = result->backend == TargetEnumerator::Backend::windowServer;
  std::string out = fmt::format("backend: {} ({:.1f} ms){}\n", screen::rawValue(result->backend), result->elapsedMs,
                                fallback ? " \u2014 Screen Recording not granted: CGWindowList fallback, titles "
                                           "withheld by the OS"
                                         : "");
  out += "--- displays ---\n";
  out += padded("displayID", 11) + padded("points", 12) + padded("origin", 14) + padded("scale", 7) + "NSScreen\n";
  for (const auto& display : result->displays) {
    const std::optional<double> screenScale = screen::DisplayScale::nsScreenBackingScale(d.displays(), display.displayID);
    std::string last = "n/a";
    if (screenScale) {
      last = fmt::format("{:.1f}", *screenScale);
      if (std::fabs(*screenScale - display.backingScale) > 0.001) last += " (DIFFERS)";
    }
    out += padded(std::to_string(display.displayID), 11) + padded(pointsOf(display.frame), 12) +
           padded(truncated(display.frame.minX()) + "," + truncated(display.frame.minY()), 14) +
           padded(fmt::format("{:.1f}", display.backingScale), 7) + last + "\n";
  }
  out += "--- windows (front to back) ---\n";
  out += padded("windowID", 10) + padded("pid", 8) + padded("app", 24) + padded("title", 42) + padded("points", 12) +
         padded("scale", 7) + "displayID\n";
  for (const auto& w : result->windows) {
    // Names and titles are the windows' own: they are shown with their controls escaped, cut to the
    // columns they fill (a wide letter takes two).
    std::string title;
    if (!w.title.empty()) {
      title = base::printablePrefix(w.title, 40);
    } else if (fallback) {
      title = "(withheld)";
    }
    out += padded(std::to_string(w.windowID.value_or(0)), 10) + padded(std::to_string(w.pid), 8) +
           padded(base::printablePrefix(w.app, 22), 24) + padded(title, 42) + padded(pointsOf(w.frame), 12) +
           padded(fmt::format("{:.1f}", w.backingScale), 7) + std::to_string(w.displayID) + "\n";
  }
  out += fmt::format("{} window(s), {} display(s)\n", result->windows.size(), result->displays.size());
  s.io.out(out);
  return {};
}

Outcome PickCommand::run(Arguments rest, Services& s) {
  std::vector<std::string> excluded;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--exclude-bundle") {
      if (i + 1 >= rest.size()) return usageError("--exclude-bundle requires a bundle id");
      excluded.push_back(rest[++i]);
    } else if (a != "--json") {
      return usageError("pick: unknown argument '" + a + "'");
    }
  }
  // The picker is shown from the main queue, which the main thread serves while this (the
  // command's) thread waits for the user's answer; the host is stopped only once the picker has
  // answered.
  auto& main = base::MainQueue::main();
  const std::shared_ptr<AppHost> host = AppHost::start(main);
  screen::WindowPicker::Outcome outcome = screen::WindowPicker::Outcome::unsupported();
  if (s.desktop->picker() != nullptr) {
    outcome = screen::WindowPicker(*s.desktop->picker(), main, s.desktop->pickerSupported()).pick(excluded);
  }
  host->stop();

  nlohmann::json object;
  using Kind = screen::WindowPicker::Outcome::Kind;
  switch (outcome.kind) {
    case Kind::picked: {
      const auto& w = *outcome.window;
      object = {{"outcome", "picked"}, {"id", w.windowID}, {"pid", w.pid}, {"app", w.app}, {"title", w.title}};
      if (w.bundleID) object["bundle_id"] = *w.bundleID;
      break;
    }
    case Kind::failed:
      object = {{"outcome", "failed"}, {"error", outcome.text}};
      break;
    case Kind::cancelled:
      object = {{"outcome", "cancelled"}};
      break;
    case Kind::unsupported:
      object = {{"outcome", "unsupported"}};
      break;
  }
  const auto line = answerLine(object);
  if (!line) return commandError("the pick could not be written as JSON");
  s.io.out(*line + "\n");
  return {};
}

Outcome MuxCommand::run(Arguments rest, Services& s) {
  static const std::string kUsage = "usage: lumetra mux --take <dir> --out <file.mov>";
  std::optional<std::string> take, out;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--json") continue;
    if (a != "--take" && a != "--out") return usageError("mux: unknown argument '" + a + "'");
    if (i + 1 >= rest.size()) return usageError(kUsage);
    (a == "--take" ? take : out) = rest[++i];
  }
  if (!take || !out) return usageError(kUsage);
  platform::media::FfmpegMovieComposer composer;
  std::ostringstream reports;
  screen::TakeMux::Stop stop;
  MuxSignals signals(stop);
  const auto result = screen::TakeMux::mux(*take, *out, composer, reports, &stop);
  signals.muxEnded();
  if (!reports.str().empty()) s.io.err(reports.str());
  if (!result) return commandError(result.error().description());
  // Whole milliseconds, halves away from zero.
  const nlohmann::json object = {{"path", result->path},
                                 {"duration_ms", static_cast<int64_t>(std::llround(result->durationMs))},
                                 {"segments", result->segments},
                                 {"narration", result->narration}};
  const auto line = answerLine(object);
  if (!line) return commandError("the result could not be written as JSON");
  s.io.out(*line + "\n");
  return {};
}

Outcome DevicesCommand::run(Arguments rest, Services& s) {
  static const std::string kUsage = "usage: lumetra devices --cameras [--json]";
  bool cameras = false;
  for (const auto& a : rest) {
    if (a == "--cameras") {
      cameras = true;
    } else if (a != "--json") {
      return usageError("devices: unknown argument '" + a + "'");
    }
  }
  if (!cameras) return usageError(kUsage);
  // Only lists: no camera is opened and no access is asked for.
  if (s.desktop->cameras() == nullptr) {
    s.io.out("{\"cameras\":[]}\n");
    return {};
  }
  s.io.out(screen::CameraDevices::listing(*s.desktop->cameras()).compact() + "\n");
  return {};
}

Outcome AXOcclusionProbeCommand::run(Arguments rest, Services& s) {
  static const std::string kUsage = "usage: lumetra ax-occlusion-probe --pid <pid> --x <x> --y <y>";
  std::optional<int32_t> pid;
  std::optional<double> x, y;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--json") continue;
    if (a != "--pid" && a != "--x" && a != "--y") {
      return usageError("ax-occlusion-probe: unknown argument '" + a + "'");
    }
    if (i + 1 >= rest.size()) return usageError(kUsage);
    const std::string& value = rest[++i];
    if (a == "--pid") {
      pid = parseInt32(value);
    } else {
      // A value that does not read counts as missing, as if the option had not been given.
      (a == "--x" ? x : y) = screen::parseWholeDouble(value);
    }
  }
  if (!pid || *pid <= 0 || !x || !y) return usageError(kUsage);

  const Desktop& d = *s.desktop;
  std::vector<screen::Rect> displays;
  for (const auto& display : screen::WindowServer::onlineDisplays(d.displays())) displays.push_back(display.frame);
  const auto stack = screen::TargetGeometry::onScreenWindows(d.windows());
  screen::LiveAXPointHitTester tester(d.accessibility());
  const screen::OJSON report = screen::AXOcclusionProbe::report(*pid, screen::Point{*x, *y}, tester, stack, displays);
  s.io.out(report.compact() + "\n");
  return {};
}

}  // namespace tal::lumetra
