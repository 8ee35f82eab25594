#include "screen/layers/layer_ids.h"

#include <openssl/sha.h>

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace tal::screen {

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

uint64_t SeededBytes::next() {
  std::string input(seed_.begin(), seed_.end());
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((counter_ >> shift) & 0xFF));
  ++counter_;
  const auto digest = sha256(input);
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = v << 8 | digest[static_cast<size_t>(k)];
  return v;
}

std::string LayerIDs::uuidV7(UtcTime date, RandomSource& random) {
  return TakeID::make(date, random);
}

std::string LayerIDs::uuidV7(UtcTime date) {
  SystemRandom random;
  return uuidV7(date, random);
}

std::string LayerIDs::layerID(UtcTime date) {
  return "clyr_" + uuidV7(date);
}

std::string LayerIDs::takeID(UtcTime date) {
  return "take_" + uuidV7(date);
}

std::string LayerIDs::takeSeed(const ClockAnchor& anchor) {
  return fmt::format("take|{}|{}", anchor.t0HostNs, std::bit_cast<uint64_t>(anchor.t0UTC.secondsSince1970));
}

std::string LayerIDs::takeID(const ClockAnchor& anchor) {
  SeededBytes source(takeSeed(anchor));
  return "take_" + uuidV7(anchor.t0UTC, source);
}

std::string AXRefHash::ref(std::string_view key) {
  const auto digest = sha256(key);
  std::string out = "axn_";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int k = 0; k < 8; ++k) {
    out.push_back(kHex[digest[static_cast<size_t>(k)] >> 4]);
    out.push_back(kHex[digest[static_cast<size_t>(k)] & 0xF]);
  }
  return out;
}

}  // namespace tal::screen
