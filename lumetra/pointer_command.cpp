#include "lumetra/pointer_command.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>
#include <optional>

#include "base/atomic_file.h"
#include "base/main_queue.h"
#include "base/signals.h"
#include "base/unicode.h"
#include "base/waker.h"
#include "lumetra/arguments.h"
#include "lumetra/desktop.h"
#include "screen/capture/file_error.h"
#include "screen/capture/number_text.h"
#include "screen/capture/stop_reason.h"
#include "screen/capture/take_manifest.h"
#include "screen/capture/window_geometry.h"
#include "screen/layers/layer_ids.h"
#include "sidecar/core/host_clock.h"

namespace tal::lumetra {

namespace {

using screen::PointerAXSampler;

// An unsigned 32-bit decimal with an optional leading plus sign.
std::optional<uint32_t> parseWindow(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The shortest decimal that reads back as the same double, ".0" on whole numbers (2.0, 15.0, 0.5).
std::string shortest(double v) {
  std::string text = fmt::format("{}", v);
  if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string truncatedPoints(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return "0";
  return std::to_string(static_cast<int64_t>(v));
}

// Wakes the recording's wait when the displays change. The window server's going is such a change,
// and ends the recording as its time would: nothing more can be recorded, and what was is kept.
class ServerWatch {
 public:
  explicit ServerWatch(const platform::display::DisplayServer& displays)
      : displays_(displays), token_(displays.addChangeObserver([wake = wake_] { wake->wake(); })) {}
  ~ServerWatch() { displays_.removeChangeObserver(token_); }
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;

  // Readable after a change.
  int fd() const { return wake_->fd(); }
  // Takes the changes seen so far: whether the server went.
  bool gone() {
    wake_->drain();
    return displays_.serverGone();
  }

 private:
  const platform::display::DisplayServer& displays_;
  // Shared with the handler, which the backend may still be running as the watch goes.
  std::shared_ptr<tal::base::Waker> wake_ = std::make_shared<tal::base::Waker>();
  uint64_t token_;
};

}  // namespace

std::string PointerCommand::usageError(std::string_view message) {
  return fmt::format("Error Domain=lumetra Code=64 \"pointer: {}\"", message);
}

std::expected<PointerCommand::Options, std::string> PointerCommand::parse(Arguments rest) {
  Options o;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    const bool last = i + 1 >= rest.size();
    if (a == "--window") {
      if (last) return std::unexpected("--window <id> is required");
      o.window = parseWindow(rest[++i]);  // a bad value unsets an earlier good one
    } else if (a == "--out") {
      if (last) {
        o.out.reset();
        break;
      }
      o.out = rest[++i];
    } else if (a == "--seconds") {
      if (last) break;
      if (const auto v = screen::parseWholeDouble(rest[++i])) o.seconds = *v;  // else it stays
    } else if (a == "--census") {
      o.census = true;
    } else if (a == "--conversation" || a == "--recording") {
      if (last) break;
      (a == "--conversation" ? o.conversation : o.recording.emplace()) = rest[++i];
    } else {
      return std::unexpected("unknown argument '" + a + "'");
    }
  }
  if (!o.window) return std::unexpected("--window <id> is required");
  if (!o.out) return std::unexpected("--out <dir> is required");
  if (!(o.seconds > 0)) return std::unexpected("--seconds must be > 0");
  return o;
}

Outcome PointerCommand::run(Arguments rest, Services& s, const MakeSampler& makeSampler, bool ownsSignals) {
  const auto parsed = parse(rest);
  if (!parsed) return commandError(usageError(parsed.error()));
  const Options& o = *parsed;
  const Desktop& d = *s.desktop;

  const auto target = screen::TargetGeometry::resolve(d.windows(), d.displays(), s.workspace, *o.window);
  if (!target) {
    return commandError(usageError(fmt::format("window {} not found (CGWindowListCopyWindowInfo)", *o.window)));
  }
  // SIGINT, SIGTERM and SIGHUP are held back in every thread (the program blocks them before it
  // opens anything for this subcommand). One that came before anything is written ends the process
  // as it would have; from here on each is a stop request, read once the recording runs, so that a
  // take that has begun to write is always finished.
  if (ownsSignals) {
    base::blockSignals({SIGINT, SIGTERM, SIGHUP});
    sigset_t pending;
    sigpending(&pending);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      if (sigismember(&pending, signal) == 1) base::endBySignal(signal);
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(*o.out, ec);
  if (ec) return commandError(screen::FileError{"create", *o.out, ec.value()}.description());

  PointerAXSampler::Options samplerOptions;
  samplerOptions.conversationID = o.conversation;
  samplerOptions.recordingRef = o.recording;
  samplerOptions.census = o.census;
  auto& main = base::MainQueue::main();
  const std::shared_ptr<PointerAXSampler> sampler =
      makeSampler ? makeSampler(samplerOptions) : PointerAXSampler::createLive(samplerOptions, main, d.accessibility());

  s.io.err(fmt::format("pointer: window {} pid {} {} {}x{}pt @{}x {} \u00b7 AXIsProcessTrusted={} \u00b7 {}s\n",
                       *o.window, target->pid, base::printable(target->app), truncatedPoints(target->frame.width),
                       truncatedPoints(target->frame.height), shortest(target->backingScale),
                       target->displayIDString(), d.accessibility().isProcessTrusted() ? "true" : "false",
                       shortest(o.seconds)));

  screen::ClockAnchor anchor;
  anchor.t0HostNs = sidecar::core::HostClock::nowNanos();
  anchor.t0UTC = screen::UtcTime{static_cast<double>(d.clock().wallNanos()) / 1e9};
  sampler->setTakeID(screen::LayerIDs::takeID(anchor));

  std::optional<ServerWatch> server(std::in_place, d.displays());
  if (auto started = sampler->start(*target, *o.out, anchor); !started) return commandError(started.error().text);

  // The recording waits here, on the command's thread, for its time, a signal or the window
  // server's going; the main thread serves its queue meanwhile (the sampler's button monitor runs
  // there). A duration the clock cannot hold (infinity, or beyond what it counts) means no deadline.
  constexpr double kLongestSeconds = static_cast<double>(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  const bool bounded = std::isfinite(o.seconds) && o.seconds < kLongestSeconds;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::nanoseconds(bounded && o.seconds > 0 ? static_cast<int64_t>(o.seconds * 1e9) : 0);
  // Why the window server ended the recording, when it did.
  std::optional<screen::StopReason> lost;
  const auto serverLost = [&lost](std::string_view reason) {
    lost = screen::StopReason{screen::StopReason::TargetLost{std::string(reason)}};
  };
  {
    std::optional<base::SignalWatcher> signals;
    if (ownsSignals) signals.emplace(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP});
    const bool watching = signals && signals->valid();
    for (;;) {
      if (server->gone()) {
        serverLost(screen::StopReason::kDisplayDisconnected);
        break;
      }
      int timeoutMillis = -1;
      if (bounded) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeoutMillis = static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
      }
      pollfd fds[2] = {{watching ? signals->fd() : -1, POLLIN, 0}, {server->fd(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeoutMillis);
      if (ready > 0 && (fds[0].revents & POLLIN) && signals->wait(0)) {
        // A window server that does not answer would hold the sampler's stop up for ever: it is
        // given up, and the recording ends as one whose server went.
        if (d.displays().unresponsive(kServerAnswerMillis)) {
          d.displays().abandon();
          serverLost(screen::StopReason::kDisplayNotResponding);
        }
        break;
      }
    }
  }
  server.reset();
  if (ownsSignals) {
    // Later signals change nothing.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
  }
  if (lost) s.io.err("pointer: stopping: " + lost->description() + "\n");

  if (auto stopped = sampler->stop(); !stopped) return commandError(stopped.error().text);
  const uint64_t endNs = sidecar::core::HostClock::nowNanos();
  const screen::CaptureTarget finalTarget = sampler->currentTarget().value_or(*target);

  screen::TakeManifest manifest;
  manifest.takeID = *sampler->takeID();
  manifest.t0UTC = screen::RFC3339::string(anchor.t0UTC);
  manifest.t0HostNs = anchor.t0HostNs;
  manifest.endedUTC = screen::RFC3339::string(
      screen::UtcTime{anchor.t0UTC.secondsSince1970 + static_cast<double>(anchor.deltaNs(endNs)) / 1e9});
  manifest.backingScale = finalTarget.backingScale;
  manifest.target = screen::TakeManifest::TargetSummary::of(finalTarget);
  manifest.layers = sampler->layerDirs();
  if (auto written = manifest.write(*o.out); !written) return commandError(written.error().description());

  const std::string stats = sampler->currentStats().json().pretty() + "\n";
  if (auto written = base::writeFileAtomically((std::filesystem::path(*o.out) / "pointer-stats.json").string(), stats);
      !written) {
    return commandError(screen::FileError{"write", *o.out + "/pointer-stats.json", written.error().errnoValue}
                            .description());
  }
  s.io.out(stats);
  std::string dirs;
  for (const auto& dir : manifest.layers) dirs += (dirs.empty() ? "" : ", ") + dir;
  s.io.err(base::printable("pointer: wrote " + takeDirectory(*o.out) + "/take.json + " + dirs) + "\n");
  return {};
}

}  // namespace tal::lumetra
