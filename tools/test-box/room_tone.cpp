#include "tools/test-box/room_tone.h"

#include <opus/opus.h>

#include <cmath>
#include <numbers>

namespace tal::testbox {

namespace {
constexpr int kRate = 48000;
constexpr int kFrame = kRate / 50;  // 20 ms
}  // namespace

RoomTone::RoomTone() {
  int error = 0;
  encoder_ = opus_encoder_create(kRate, 1, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK) encoder_ = nullptr;
}

RoomTone::~RoomTone() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

std::vector<uint8_t> RoomTone::next() {
  if (encoder_ == nullptr) return {};
  opus_int16 pcm[kFrame];
  for (int i = 0; i < kFrame; ++i, ++sample_) {
    const double t = static_cast<double>(sample_ % kRate) / kRate;
    pcm[i] = static_cast<opus_int16>(3000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
  }
  std::vector<uint8_t> packet(1275);
  const int n = opus_encode(encoder_, pcm, kFrame, packet.data(), static_cast<opus_int32>(packet.size()));
  if (n < 0) return {};
  packet.resize(static_cast<size_t>(n));
  return packet;
}

}  // namespace tal::testbox
