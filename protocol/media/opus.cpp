#include "protocol/media/opus.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <opus/opus.h>

namespace talpontiq::media::opus {

namespace {

constexpr int kBitrate = 48000;
constexpr int kComplexity = 5;
constexpr int kExpectedLossPercent = 10;

std::unexpected<Error> fail(Error::Kind kind) {
  return std::unexpected(Error{kind});
}
std::unexpected<Error> libopus(std::string_view call, int32_t code) {
  return fail(Error::Libopus{call, code});
}

// A zero-filled, 16-byte aligned block of at least `size` bytes.
detail::StateBlock allocate_state(int size) {
  const size_t rounded = (static_cast<size_t>(size) + 15) / 16 * 16;
  auto* p = static_cast<unsigned char*>(std::aligned_alloc(16, rounded));
  if (p != nullptr) std::memset(p, 0, rounded);
  return detail::StateBlock(p);
}

OpusEncoder* enc(const detail::StateBlock& s) {
  return reinterpret_cast<OpusEncoder*>(s.get());
}
OpusDecoder* dec(const detail::StateBlock& s) {
  return reinterpret_cast<OpusDecoder*>(s.get());
}

const std::array<int16_t, kFrameSamples> kSilence{};

}  // namespace

std::string_view code_meaning(int32_t code) {
  switch (code) {
    case -1:
      return "invalid argument";
    case -2:
      return "buffer too small";
    case -3:
      return "internal error";
    case -4:
      return "corrupted stream";
    case -5:
      return "request not implemented";
    case -6:
      return "invalid state";
    case -7:
      return "memory allocation failed";
    default:
      return "unknown error";
  }
}

std::string describe(const Error& e) {
  struct Visitor {
    std::string operator()(const Error::FrameSize& f) const {
      return fmt::format("expected {} samples (one 20 ms frame at 48 kHz), got {}", f.expected, f.got);
    }
    std::string operator()(const Error::OutputTooSmall& o) const {
      return fmt::format("the output buffer holds {} bytes, but the encoder needs {}", o.holds, o.needs);
    }
    std::string operator()(const Error::EmptyPacket&) const { return "an opus packet is never empty"; }
    std::string operator()(const Error::PacketTooLarge& p) const {
      return fmt::format("opus packet of {} bytes is over the {} a 20 ms frame can take", p.length, kMaxPacket);
    }
    std::string operator()(const Error::Libopus& l) const {
      return fmt::format("libopus {} failed: {} (code {})", l.call, code_meaning(l.code), l.code);
    }
  };
  return std::visit(Visitor{}, e.kind);
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << describe(e);
}
std::ostream& operator<<(std::ostream& os, const Encoder&) {
  return os << "Encoder";
}
std::ostream& operator<<(std::ostream& os, const Decoder&) {
  return os << "Decoder";
}

std::expected<Encoder, Error> Encoder::create() {
  const int size = opus_encoder_get_size(kChannels);
  if (size <= 0) return libopus("opus_encoder_get_size", -1);
  auto state = allocate_state(size);
  if (!state) return libopus("opus_encoder_get_size", OPUS_ALLOC_FAIL);
  OpusEncoder* e = enc(state);
  if (const int rc = opus_encoder_init(e, kSampleRate, kChannels, OPUS_APPLICATION_VOIP); rc < 0) {
    return libopus("opus_encoder_init", rc);
  }
  if (const int rc = opus_encoder_ctl(e, OPUS_SET_BITRATE(kBitrate)); rc < 0) {
    return libopus("OPUS_SET_BITRATE", rc);
  }
  if (const int rc = opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(kComplexity)); rc < 0) {
    return libopus("OPUS_SET_COMPLEXITY", rc);
  }
  if (const int rc = opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1)); rc < 0) {
    return libopus("OPUS_SET_INBAND_FEC", rc);
  }
  if (const int rc = opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(kExpectedLossPercent)); rc < 0) {
    return libopus("OPUS_SET_PACKET_LOSS_PERC", rc);
  }
  opus_int32 lookahead = 0;
  if (const int rc = opus_encoder_ctl(e, OPUS_GET_LOOKAHEAD(&lookahead)); rc < 0) {
    return libopus("OPUS_GET_LOOKAHEAD", rc);
  }
  if (lookahead < 0) return libopus("OPUS_GET_LOOKAHEAD", lookahead);
  return Encoder(std::move(state), static_cast<size_t>(lookahead));
}

std::expected<void, Error> Encoder::reset() {
  if (const int rc = opus_encoder_ctl(enc(state_), OPUS_RESET_STATE); rc < 0) {
    return libopus("OPUS_RESET_STATE", rc);
  }
  sound_ = false;
  return {};
}

// A frame of digital silence after sound starts the next talk spurt from a clean state.
std::expected<void, Error> Encoder::apply_silence_rule(std::span<const int16_t> pcm) {
  const bool has_sound = std::any_of(pcm.begin(), pcm.end(), [](int16_t s) { return s != 0; });
  if (has_sound) {
    sound_ = true;
  } else if (sound_) {
    if (auto r = reset(); !r) return r;
    ++silence_resets_;
  }
  return {};
}

std::expected<size_t, Error> Encoder::encode_checked(std::span<const int16_t> pcm, uint8_t* out) {
  if (auto r = apply_silence_rule(pcm); !r) return std::unexpected(r.error());
  const opus_int32 n =
      opus_encode(enc(state_), pcm.data(), static_cast<int>(kFrameSamples), out, static_cast<opus_int32>(kMaxPacket));
  if (n < 0) return libopus("opus_encode", n);
  if (static_cast<size_t>(n) > kMaxPacket) return libopus("opus_encode", OPUS_INTERNAL_ERROR);
  return static_cast<size_t>(n);
}

std::expected<size_t, Error> Encoder::encode(std::span<const int16_t> pcm, std::span<uint8_t> out) {
  if (pcm.size() != kFrameSamples) return fail(Error::FrameSize{kFrameSamples, pcm.size()});
  if (out.size() < kMaxPacket) return fail(Error::OutputTooSmall{out.size(), kMaxPacket});
  return encode_checked(pcm, out.data());
}

std::expected<std::vector<uint8_t>, Error> Encoder::encode_vec(std::span<const int16_t> pcm) {
  if (pcm.size() != kFrameSamples) return fail(Error::FrameSize{kFrameSamples, pcm.size()});
  std::array<uint8_t, kMaxPacket> scratch{};
  const auto n = encode_checked(pcm, scratch.data());
  if (!n) return std::unexpected(n.error());
  return std::vector<uint8_t>(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(*n));
}

std::expected<size_t, Error> Encoder::encode_silence(std::span<uint8_t> out) {
  if (out.size() < kMaxPacket) return fail(Error::OutputTooSmall{out.size(), kMaxPacket});
  return encode_checked(kSilence, out.data());
}

std::expected<std::vector<uint8_t>, Error> Encoder::encode_silence_vec() {
  return encode_vec(kSilence);
}

std::expected<Decoder, Error> Decoder::create() {
  const int size = opus_decoder_get_size(kChannels);
  if (size <= 0) return libopus("opus_decoder_get_size", -1);
  auto state = allocate_state(size);
  if (!state) return libopus("opus_decoder_get_size", OPUS_ALLOC_FAIL);
  if (const int rc = opus_decoder_init(dec(state), kSampleRate, kChannels); rc < 0) {
    return libopus("opus_decoder_init", rc);
  }
  return Decoder(std::move(state));
}

std::expected<size_t, Error> Decoder::checked_decode(const uint8_t* data, size_t len, std::span<int16_t> out,
                                                     size_t max, int fec) {
  const int n = opus_decode(dec(state_), data, static_cast<opus_int32>(len), out.data(), static_cast<int>(max), fec);
  if (n < 0) return libopus("opus_decode", n);
  if (static_cast<size_t>(n) > max) return libopus("opus_decode", OPUS_INTERNAL_ERROR);
  return static_cast<size_t>(n);
}

std::expected<size_t, Error> Decoder::decode(std::span<const uint8_t> packet, std::span<int16_t> out) {
  if (packet.empty()) return fail(Error::EmptyPacket{});
  if (packet.size() > kMaxPacket) return fail(Error::PacketTooLarge{packet.size()});
  if (out.size() < kFrameSamples) return fail(Error::FrameSize{kFrameSamples, out.size()});
  return checked_decode(packet.data(), packet.size(), out, std::min(out.size(), kMaxDecodeSamples), 0);
}

std::expected<size_t, Error> Decoder::decode_fec(std::span<const uint8_t> packet, std::span<int16_t> out) {
  if (packet.empty()) return fail(Error::EmptyPacket{});
  if (packet.size() > kMaxPacket) return fail(Error::PacketTooLarge{packet.size()});
  if (out.size() != kFrameSamples) return fail(Error::FrameSize{kFrameSamples, out.size()});
  return checked_decode(packet.data(), packet.size(), out, kFrameSamples, 1);
}

std::expected<size_t, Error> Decoder::conceal(std::span<int16_t> out) {
  if (out.size() != kFrameSamples) return fail(Error::FrameSize{kFrameSamples, out.size()});
  return checked_decode(nullptr, 0, out, kFrameSamples, 0);
}

bool carries_fec(std::span<const uint8_t> packet) {
  if (packet.empty()) return false;
  const uint8_t toc = packet[0];
  if ((toc & 0x07) != 0) return false;  // one frame, mono
  const uint8_t config = toc >> 3;
  // 20 ms SILK NB/MB/WB, or 20 ms hybrid SWB/FB: the only shapes whose second byte starts
  // with the SILK header bits.
  if (config != 1 && config != 5 && config != 9 && config != 13 && config != 15) return false;
  if (packet.size() < 3) return false;
  return (packet[1] & 0x40) != 0;
}

}  // namespace talpontiq::media::opus
