#include "lumetra/capture_report.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include <fmt/format.h>

#include "base/unicode.h"

namespace tal::lumetra::CaptureCommand {

namespace {

using screen::StartStateMachine;

// printf's own formatting, so that the report's numbers round exactly as its formats say.
std::string cf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string cf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

double ms(uint64_t later, uint64_t earlier) {
  return static_cast<double>(static_cast<int64_t>(later - earlier)) / 1e6;
}

// Whole milliseconds from t0, truncated toward zero; 0 without an anchor.
long long offsetMs(uint64_t hostNs, const std::optional<screen::ClockAnchor>& anchor) {
  if (!anchor) return 0;
  return static_cast<long long>(static_cast<int64_t>(hostNs - anchor->t0HostNs) / 1'000'000);
}

std::string rectText(const screen::Rect& r) {
  return cf("{{%g, %g}, {%g, %g}}", r.x, r.y, r.width, r.height);
}

std::string targetText(const screen::CaptureTarget& t) {
  return cf("%.0fx%.0f@%.0f,%.0f ×%.1f disp_%u", t.frame.w(), t.frame.h(), t.frame.minX(), t.frame.minY(),
            t.backingScale, t.displayID);
}

}  // namespace

std::string shortDecimal(double v) {
  char buf[64];
  // Whole numbers in plain digits: the shortest form alone would write 100000 as 1e+05.
  const bool plainWhole = std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16;
  const auto r = plainWhole ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                            : std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::vector<std::string> reportLines(const screen::CaptureReport& r, const std::optional<std::string>& manifestPath) {
  std::vector<std::string> lines;
  const auto& failure = r.machine.failure();

  lines.emplace_back("--- start (named states; no deadline) ---");
  const auto durations = r.machine.durations(r.stopHostNs);
  double firstFrameMs = 0;
  for (const auto& [state, stateMs] : durations) {
    const std::string name(StartStateMachine::rawValue(state));
    std::string line = "  " + name + (name.size() >= 18 ? std::string(" ") : std::string(18 - name.size(), ' ')) +
                       cf("%9.1f ms", stateMs);
    if (failure && failure->state == state) line += "   ← STALLED here";
    lines.push_back(std::move(line));
    if (state == StartStateMachine::State::firstFrameArrived) firstFrameMs = stateMs;
  }
  if (failure) {
    lines.push_back("  waiting for: " + std::string(StartStateMachine::waitingFor(failure->state)));
    lines.push_back("  cause: " + failure->message);
  }

  const auto began = r.machine.beganAtNs();
  if (r.firstFrame && began) {
    const auto& f = *r.firstFrame;
    lines.push_back(cf("  first-frame latency %.1f ms since start (%.1f ms after startCapture returned)",
                       ms(f.arrivalHostNs, *began), firstFrameMs));
    lines.emplace_back("--- clock (PTS → HostClock, verified at the first frame) ---");
    lines.push_back(cf("  t0 = first frame: t_host_ns %llu; provisional anchor → t0 = %.3f ms",
                       static_cast<unsigned long long>(f.ptsHostNs), ms(f.ptsHostNs, f.provisionalHostNs)));
    if (!f.displayTimeHostNs) {
      const bool synthetic = r.subject == screen::CaptureSubject{screen::CaptureSubject::Synthetic{f.pixelSize}};
      lines.push_back(std::string("  SCStreamFrameInfo.displayTime: n/a") + (synthetic ? " (synthetic)" : ""));
    } else {
      lines.push_back(cf("  SCStreamFrameInfo.displayTime − PTS = %.3f ms", ms(*f.displayTimeHostNs, f.ptsHostNs)));
    }
    lines.push_back(cf("  callback arrival − PTS = %.3f ms", ms(f.arrivalHostNs, f.ptsHostNs)));
    lines.push_back("  first frame " + f.pixelSize.description() + " px, contentScale " +
                    (f.contentScale ? shortDecimal(*f.contentScale) : "n/a") + ", scaleFactor " +
                    (f.scaleFactor ? shortDecimal(*f.scaleFactor) : "n/a") + ", contentRect " +
                    (f.contentRect ? rectText(*f.contentRect) : "n/a"));
  }

  const auto& c = r.counters;
  lines.emplace_back("--- frames ---");
  lines.push_back(cf("  delivered (written) : %lld", static_cast<long long>(c.written)));
  lines.push_back(
      cf("  incomplete          : %lld (idle %lld, blank %lld, suspended %lld, started %lld, stopped %lld, "
         "unknown %lld, no image %lld)",
         static_cast<long long>(c.incomplete()), static_cast<long long>(c.idle), static_cast<long long>(c.blank),
         static_cast<long long>(c.suspended), static_cast<long long>(c.started), static_cast<long long>(c.stopped),
         static_cast<long long>(c.unknownStatus), static_cast<long long>(c.completeWithoutImage)));
  lines.push_back(
      cf("  dropped             : %lld (encoder busy %lld, writer failed %lld, non-monotonic %lld, "
         "after stop %lld, not captured %lld)",
         static_cast<long long>(c.dropped()), static_cast<long long>(c.droppedEncoderBusy),
         static_cast<long long>(c.droppedWriterFailed), static_cast<long long>(c.droppedNonMonotonic),
         static_cast<long long>(c.droppedAfterStop), static_cast<long long>(c.droppedNotCaptured)));
  lines.push_back(cf("  scaled (non-native) : %lld", static_cast<long long>(c.scaledFrames)));
  const double duration = r.durationSeconds();
  lines.push_back(cf("  effective fps       : %.2f over %.3f s (configured %lld)", r.effectiveFps(), duration,
                     static_cast<long long>(r.config.fps)));

  lines.emplace_back("--- video ---");
  if (r.pixelFormat) {
    std::string line = "  pixel format        : " + std::string(screen::rawValue(*r.pixelFormat)) + " → HEVC " +
                       std::string(screen::hevcProfileName(*r.pixelFormat));
    if (r.pixelFormatFallback) line += " (fell back: " + *r.pixelFormatFallback + ")";
    lines.push_back(std::move(line));
  }
  if (r.configuredOutput && r.target) {
    lines.push_back(cf("  configured output   : %s px (target %.0fx%.0f pt × %.1f)",
                       r.configuredOutput->description().c_str(), r.target->frame.w(), r.target->frame.h(),
                       r.target->backingScale));
  }
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const auto& s = r.segments[i];
    const int64_t frames = i < r.framesPerSegment.size() ? r.framesPerSegment[i] : 0;
    lines.push_back(cf("  %s  %lldx%lld  %lld frames  [%.3f → %.3f ms]", s.path.c_str(),
                       static_cast<long long>(s.width), static_cast<long long>(s.height),
                       static_cast<long long>(frames), s.startPtsMs, s.endPtsMs));
  }
  lines.push_back(cf("  file size           : %lld bytes (%.2f MB)", static_cast<long long>(r.totalBytes),
                     static_cast<double>(r.totalBytes) / 1048576.0));
  lines.push_back(cf("  duration            : %.3f s", duration));

  lines.emplace_back("--- geometry ---");
  if (r.transitions.empty()) lines.emplace_back("  no transitions");
  for (const auto& t : r.transitions) {
    std::string line = cf("  @%lld ms ", offsetMs(t.atHostNs, r.anchor)) + t.change.description() + ": " +
                       targetText(t.from) + " → " + targetText(t.to);
    if (t.newOutput) {
      line += " — output → " + t.newOutput->description() + " (" +
              (t.reconfigured ? std::string("reconfigured") : t.reconfigureError.value_or("pending")) + ")";
    }
    lines.push_back(std::move(line));
  }
  if (r.targetGoneAtHostNs) {
    lines.push_back(cf("  target window disappeared at @%lld ms", offsetMs(*r.targetGoneAtHostNs, r.anchor)));
  }
  lines.push_back("stop reason: " + (r.stopReason ? r.stopReason->description() : std::string("n/a")));
  for (const auto& e : r.writerErrors) lines.push_back("writer error: " + e);
  if (manifestPath) lines.push_back("manifest: " + *manifestPath);
  return lines;
}

void printReport(const screen::CaptureReport& report, const std::optional<std::string>& manifestPath, Io& io) {
  // Paths, the stop reason and errors may quote text from outside: their controls are shown escaped.
  for (const auto& line : reportLines(report, manifestPath)) io.out(base::printable(line) + "\n");
}

}  // namespace tal::lumetra::CaptureCommand
