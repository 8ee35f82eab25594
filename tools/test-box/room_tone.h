#pragma once
// The room's audio as the test box plays it: a quiet 440 Hz tone in 20 ms Opus packets (48 kHz, mono).

#include <cstdint>
#include <vector>

struct OpusEncoder;

namespace tal::testbox {

class RoomTone {
 public:
  RoomTone();
  ~RoomTone();
  RoomTone(const RoomTone&) = delete;
  RoomTone& operator=(const RoomTone&) = delete;

  // The next 20 ms packet; empty when the encoder is not there.
  std::vector<uint8_t> next();

 private:
  OpusEncoder* encoder_ = nullptr;
  uint64_t sample_ = 0;
};

}  // namespace tal::testbox
