#pragma once
// Vocabulary shared by the RTP media layer: instants, media times, codecs and its error values.

#include <cstdint>
#include <ostream>
#include <string_view>

namespace talpontiq::rtc {

// Monotonic nanoseconds from the caller's clock; the layer never reads a clock itself.
using Instant = int64_t;
inline constexpr int64_t kNanosPerMilli = 1'000'000;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

enum class MediaKind : uint8_t { Audio, Video };

enum class Codec : uint8_t { H264, Opus };

// A media time counted in ticks of `rate` per second.
struct MediaTime {
  uint64_t value = 0;
  uint32_t rate = 90000;
};

// The largest access unit the layer assembles or sends.
inline constexpr size_t kMaxFrameBytes = 4 * 1024 * 1024;

enum class MediaError : uint8_t {
  UnknownMid,
  DuplicateMid,
  NotSending,
  NotReceiving,
  UnknownPayloadType,
  EmptyFrame,
  FrameTooLarge,
  NoNalUnits,
  PacketTooLarge,
  NoRemoteSource,
  BadClockRate,
  BadConfig,
};

std::string_view describe(MediaError e);
std::ostream& operator<<(std::ostream& os, MediaError e);

}  // namespace talpontiq::rtc
