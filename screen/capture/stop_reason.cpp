#include "screen/capture/stop_reason.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/unicode.h"

namespace tal::screen {

namespace {
// The shortest text that reads back as the same double, with a fraction kept on whole numbers.
std::string shortestDecimal(double v) {
  char buf[64];
  // Whole numbers below 1e16 in plain digits: the shortest form alone would write 100000 as
  // 1e+05, which has no fraction to keep.
  const bool plainWhole = std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16;
  const auto r = plainWhole ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                            : std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The first `count` characters (Unicode scalars) of a UTF-8 text.
std::string prefixChars(const std::string& s, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == count) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}
}  // namespace

std::string StopReason::description() const {
  struct Visitor {
    std::string operator()(const Duration& d) const { return "--seconds " + shortestDecimal(d.seconds) + " elapsed"; }
    std::string operator()(const StreamStopped& s) const { return "ScreenCaptureKit stopped the stream: " + s.text; }
    std::string operator()(const WriterFailed& w) const { return "video writer failed: " + w.text; }
    std::string operator()(const TargetLost& t) const { return "target lost: " + t.reason; }
    std::string operator()(const Interrupt&) const { return "SIGINT"; }
  };
  return std::visit(Visitor{}, value);
}

std::ostream& operator<<(std::ostream& os, const StopReason& r) {
  return os << r.description();
}

std::string ScreenSourceError::description() const {
  if (const auto* f = std::get_if<StartFailed>(&value)) return f->failure.description();
  return "screen source was never started";
}

std::ostream& operator<<(std::ostream& os, const ScreenSourceError& e) {
  return os << e.description();
}

std::string describe(const CaptureTarget& t) {
  std::string kind;
  switch (t.kind) {
    case CaptureTarget::Kind::window:
      kind = t.windowID ? fmt::format("window {}", *t.windowID) : std::string("window -");
      break;
    case CaptureTarget::Kind::display:
      kind = "display";
      break;
    case CaptureTarget::Kind::area:
      kind = "area";
      break;
  }
  return fmt::format("{} {} \"{}\" {:.0f}x{:.0f} pt @{:.0f},{:.0f} on disp_{} \u00d7{:.1f}", kind,
                     base::printable(t.app), base::printable(prefixChars(t.title, 40)), t.frame.w(), t.frame.h(),
                     t.frame.minX(), t.frame.minY(), t.displayID, t.backingScale);
}

std::string describe(const ErrorInfo& e) {
  return fmt::format("{} [{} {}]", base::printable(e.description), base::printable(e.domain), e.code);
}

}  // namespace tal::screen
