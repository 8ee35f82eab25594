#pragma once
// Checks a session description against the narrow profile this protocol allows and reduces it to
// what the sessions compare: DTLS fingerprints, audio/video sections with directions, data channel.
// Stateless, no I/O.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talpontiq::session::sdp {

inline constexpr size_t kMaxSdpBytes = 32768;
inline constexpr size_t kMaxSections = 4;

enum class MediaKind : uint8_t { Video, Audio };
enum class Direction : uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };

struct Section {
  MediaKind kind;
  std::optional<Direction> direction;  // none: the section carries no direction attribute
  friend bool operator==(const Section&, const Section&) = default;
};

using Sha256 = std::array<uint8_t, 32>;

struct Summary {
  std::vector<Sha256> fingerprints;  // in order of appearance; never empty
  std::vector<Section> sections;     // at most four
  bool data_channel = false;
  friend bool operator==(const Summary&, const Summary&) = default;
};

enum class Problem : uint8_t {
  TooLarge,
  NotPrintable,
  BadLine,
  BadMediaLine,
  RepeatedDirection,
  NoFingerprint,
  WrongHash,
  BadFingerprint,
};

std::string_view describe(Problem p);
std::ostream& operator<<(std::ostream& os, Problem p);
std::string_view to_string(MediaKind k);
std::string_view to_string(Direction d);

std::expected<Summary, Problem> summarize(std::span<const uint8_t> text);
std::expected<Summary, Problem> summarize(std::string_view text);

}  // namespace talpontiq::session::sdp
