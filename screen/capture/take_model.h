#pragma once
// The small value types every file of a take rests on: what is recorded, sizes in pixels, the
// take's time anchor between host time and wall-clock time, RFC 3339 texts and the take id.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "screen/capture/geometry.h"

namespace tal::screen {

// A wall-clock instant: seconds since 1970-01-01T00:00:00Z as a double.
struct UtcTime {
  double secondsSince1970 = 0;
  auto operator<=>(const UtcTime&) const = default;
};

struct CaptureTarget {
  enum class Kind { window, display, area };

  Kind kind = Kind::window;
  std::optional<uint32_t> windowID;
  uint32_t displayID = 0;
  int32_t pid = 0;
  std::string app;
  std::optional<std::string> bundleID;
  std::string title;
  Rect frame;
  double backingScale = 1.0;

  // How a display is named in take files: "disp_" and the id in decimal.
  std::string displayIDString() const;

  bool operator==(const CaptureTarget&) const = default;
};

std::string_view rawValue(CaptureTarget::Kind kind);
std::optional<CaptureTarget::Kind> captureTargetKind(std::string_view raw);

struct PixelSize {
  int64_t width = 0;
  int64_t height = 0;

  std::string description() const;  // "3024x1964"
  int64_t pixelCount() const { return width * height; }
  bool operator==(const PixelSize&) const = default;
};

// The take's t0 on both clocks. Every other time of a take is converted through it, never read
// again from the wall clock, so all files of a take agree.
struct ClockAnchor {
  uint64_t t0HostNs = 0;
  UtcTime t0UTC;

  // Signed milliseconds since t0, truncated toward zero; host times before t0 give negative values.
  int64_t ms(uint64_t hostNs) const;
  UtcTime utc(uint64_t hostNs) const;
  // hostNs − t0HostNs as a wrapping subtraction read as signed.
  int64_t deltaNs(uint64_t hostNs) const { return static_cast<int64_t>(hostNs - t0HostNs); }

  bool operator==(const ClockAnchor&) const = default;
};

namespace RFC3339 {
// "2026-12-15T05:28:22.123Z": UTC, three fraction digits (truncated), whatever the local zone.
std::string string(UtcTime t);
// The instant of any RFC 3339 date-time, the texts `string` writes and those a person may write
// (another zone, lower-case t and z, more or fewer fraction digits); nothing for any other text.
std::optional<UtcTime> parse(std::string_view text);
}  // namespace RFC3339

// A source of random 64-bit values; identifiers take the low 8 bits of one draw per random byte.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual uint64_t next() = 0;
};

// The operating system's cryptographically secure generator.
class SystemRandom final : public RandomSource {
 public:
  uint64_t next() override;
};

// A media time stamp on the host time clock: value / timescale seconds.
struct MediaTime {
  static constexpr uint32_t kValid = 1;
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;
  int64_t epoch = 0;
};

namespace HostTime {
// Host nanoseconds of a media time stamp on the host clock; 0 for an invalid or negative stamp.
uint64_t nanos(const MediaTime& time);
// Host nanoseconds of a tick count of the host clock.
uint64_t nanosFromMachTicks(uint64_t ticks);
}  // namespace HostTime

namespace TakeID {
// A lower-case version-7 UUID text of `now` (no prefix).
std::string make(UtcTime now);
std::string make(UtcTime now, RandomSource& random);
// The Unix milliseconds a take id was made at; nothing for a text that is not a version-7 UUID.
std::optional<uint64_t> timestampMs(std::string_view takeID);
}  // namespace TakeID

}  // namespace tal::screen

template <>
struct std::hash<tal::screen::PixelSize> {
  size_t operator()(const tal::screen::PixelSize& s) const noexcept {
    return std::hash<int64_t>{}(s.width) * 31u ^ std::hash<int64_t>{}(s.height);
  }
};
