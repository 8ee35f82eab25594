#pragma once
// Opus for the one stream shape the protocol carries: 48 kHz mono, 20 ms frames (960 samples),
// packets of at most 1276 bytes. Every buffer length is checked before libopus sees it, and every
// libopus failure becomes an Error with a readable text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talpontiq::media::opus {

inline constexpr int32_t kSampleRate = 48000;
inline constexpr int kChannels = 1;
inline constexpr size_t kFrameSamples = 960;
inline constexpr size_t kMaxPacket = 1276;
inline constexpr size_t kMaxDecodeSamples = 5760;

struct Error {
  struct FrameSize {
    size_t expected;
    size_t got;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
  };
  struct OutputTooSmall {
    size_t holds;
    size_t needs;
    friend bool operator==(const OutputTooSmall&, const OutputTooSmall&) = default;
  };
  struct EmptyPacket {
    friend bool operator==(const EmptyPacket&, const EmptyPacket&) = default;
  };
  struct PacketTooLarge {
    size_t length;
    friend bool operator==(const PacketTooLarge&, const PacketTooLarge&) = default;
  };
  struct Libopus {
    std::string_view call;  // one of the fixed libopus call names
    int32_t code;
    friend bool operator==(const Libopus&, const Libopus&) = default;
  };
  using Kind = std::variant<FrameSize, OutputTooSmall, EmptyPacket, PacketTooLarge, Libopus>;

  Kind kind;

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  friend bool operator==(const Error&, const Error&) = default;
};

std::string describe(const Error& e);
std::ostream& operator<<(std::ostream& os, const Error& e);
// The text libopus's result code stands for, as the error texts show it.
std::string_view code_meaning(int32_t code);

namespace detail {
struct FreeBlock {
  void operator()(unsigned char* p) const { std::free(p); }
};
using StateBlock = std::unique_ptr<unsigned char, FreeBlock>;
}  // namespace detail

class Encoder {
 public:
  static std::expected<Encoder, Error> create();

  // One 960-sample frame into the front of `out` (at least 1276 bytes); returns the packet length.
  std::expected<size_t, Error> encode(std::span<const int16_t> pcm, std::span<uint8_t> out);
  std::expected<std::vector<uint8_t>, Error> encode_vec(std::span<const int16_t> pcm);
  std::expected<size_t, Error> encode_silence(std::span<uint8_t> out);
  std::expected<std::vector<uint8_t>, Error> encode_silence_vec();
  std::expected<void, Error> reset();

  size_t lookahead() const { return lookahead_; }
  // True once a frame with sound was encoded since creation or the last reset.
  bool sound() const { return sound_; }
  // Resets made by the silence rule so far (diagnostics).
  uint64_t silence_resets() const { return silence_resets_; }

 private:
  Encoder(detail::StateBlock state, size_t lookahead) : state_(std::move(state)), lookahead_(lookahead) {}
  std::expected<void, Error> apply_silence_rule(std::span<const int16_t> pcm);
  std::expected<size_t, Error> encode_checked(std::span<const int16_t> pcm, uint8_t* out);

  detail::StateBlock state_;
  size_t lookahead_ = 0;
  bool sound_ = false;
  uint64_t silence_resets_ = 0;
};

class Decoder {
 public:
  static std::expected<Decoder, Error> create();

  // Decodes one packet into `out` (at least 960 samples); returns the samples written.
  std::expected<size_t, Error> decode(std::span<const uint8_t> packet, std::span<int16_t> out);
  // Rebuilds the frame before `packet` from its forward error correction data (out: 960 samples).
  std::expected<size_t, Error> decode_fec(std::span<const uint8_t> packet, std::span<int16_t> out);
  // One frame of loss concealment (out: 960 samples).
  std::expected<size_t, Error> conceal(std::span<int16_t> out);

 private:
  explicit Decoder(detail::StateBlock state) : state_(std::move(state)) {}
  std::expected<size_t, Error> checked_decode(const uint8_t* data, size_t len, std::span<int16_t> out, size_t max,
                                              int fec);

  detail::StateBlock state_;
};

std::ostream& operator<<(std::ostream& os, const Encoder&);
std::ostream& operator<<(std::ostream& os, const Decoder&);

// Whether a packet carries redundancy (SILK LBRR) for the frame before it.
bool carries_fec(std::span<const uint8_t> packet);

}  // namespace talpontiq::media::opus
