#include "screen/capture/take_model.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utc_time.h"
#include "sidecar/core/host_clock.h"

namespace tal::screen {

std::string CaptureTarget::displayIDString() const {
  return fmt::format("disp_{}", displayID);
}

std::string_view rawValue(CaptureTarget::Kind kind) {
  switch (kind) {
    case CaptureTarget::Kind::window:
      return "window";
    case CaptureTarget::Kind::display:
      return "display";
    case CaptureTarget::Kind::area:
      return "area";
  }
  return "window";
}

std::optional<CaptureTarget::Kind> captureTargetKind(std::string_view raw) {
  if (raw == "window") return CaptureTarget::Kind::window;
  if (raw == "display") return CaptureTarget::Kind::display;
  if (raw == "area") return CaptureTarget::Kind::area;
  return std::nullopt;
}

std::string PixelSize::description() const {
  return fmt::format("{}x{}", width, height);
}

int64_t ClockAnchor::ms(uint64_t hostNs) const {
  return deltaNs(hostNs) / 1'000'000;
}

UtcTime ClockAnchor::utc(uint64_t hostNs) const {
  return UtcTime{t0UTC.secondsSince1970 + static_cast<double>(deltaNs(hostNs)) / 1e9};
}

std::string RFC3339::string(UtcTime t) {
  // Round to whole microseconds first so that binary noise (…233999 for …234) cannot move the
  // truncated millisecond, then truncate toward the past.
  const double us = std::round(t.secondsSince1970 * 1e6);
  const auto micros = static_cast<int64_t>(us);
  int64_t ms = micros / 1000;
  if (micros % 1000 < 0) --ms;
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600, (rem / 60) % 60,
                     rem % 60, frac);
}

std::optional<UtcTime> RFC3339::parse(std::string_view text) {
  const auto instant = tal::base::parseRfc3339DateTime(text);
  if (!instant) return std::nullopt;
  return UtcTime{static_cast<double>(instant->seconds) + static_cast<double>(instant->nanoseconds) / 1e9};
}

uint64_t SystemRandom::next() {
  uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's generator does not fail once the system has booted; without it no
      // identifier could be trusted to be unique.
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  return v;
}

uint64_t HostTime::nanosFromMachTicks(uint64_t ticks) {
  return sidecar::core::HostClock::ticksToNanos(ticks);
}

__extension__ using U128 = unsigned __int128;

uint64_t HostTime::nanos(const MediaTime& t) {
  if ((t.flags & MediaTime::kValid) == 0 || t.timescale <= 0 || t.value < 0) return 0;
  // Seconds on the host clock to ticks, then ticks to nanoseconds, as every other host time is.
  const auto tb = sidecar::core::HostClock::timebase();
  const U128 ns = static_cast<U128>(t.value) * 1'000'000'000u / static_cast<uint32_t>(t.timescale);
  const U128 ticks = ns * tb.denom / tb.numer;
  const uint64_t clamped = ticks > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ticks);
  return sidecar::core::HostClock::ticksToNanos(clamped);
}

namespace TakeID {

std::string make(UtcTime now) {
  SystemRandom random;
  return make(now, random);
}

std::string make(UtcTime now, RandomSource& random) {
  double msd = std::floor(now.secondsSince1970 * 1000.0);
  if (!(msd > 0)) msd = 0;  // before 1970 (and NaN) use zero time bytes
  // A date too far out for 64 bits (an infinite one too) takes the largest value rather than an
  // undefined conversion; only its low 48 bits show.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  const uint64_t ms = msd >= kTwoTo64 ? UINT64_MAX : static_cast<uint64_t>(msd);
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  for (int i = 6; i < 16; ++i) b[i] = static_cast<uint8_t>(random.next() & 0xFF);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<uint64_t> timestampMs(std::string_view id) {
  if (id.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> b{};
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hexValue(id[i]);
    const int lo = hexValue(id[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if ((b[6] >> 4) != 7) return std::nullopt;
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | b[i];
  return ms;
}

}  // namespace TakeID
}  // namespace tal::screen
