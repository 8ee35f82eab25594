#pragma once
// Test helper: the committed H.264 stream, cut into access units in the form the depacketiser
// gives them back (every NAL unit behind a four-byte start code).

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/rtc/media/h264_rtp.h"

namespace talpontiq::rtc::testing {

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct AccessUnit {
  std::vector<uint8_t> bytes;
  bool keyframe = false;
};

inline std::vector<AccessUnit> fixtureAccessUnits() {
  static const std::vector<uint8_t> stream = readFile(TAL_TEST_SOURCE_DIR "/testdata/camera_1080p.h264");
  std::vector<AccessUnit> units;
  bool haveSlice = false;
  for (const auto nal : splitAnnexB(stream)) {
    const uint8_t type = nal[0] & 0x1f;
    const bool slice = type == 1 || type == 5;
    const bool opens = (type >= 6 && type <= 9) || (slice && nal.size() > 1 && (nal[1] & 0x80) != 0);
    if (units.empty() || (opens && haveSlice)) {
      units.emplace_back();
      haveSlice = false;
    }
    auto& au = units.back();
    au.bytes.insert(au.bytes.end(), {0, 0, 0, 1});
    au.bytes.insert(au.bytes.end(), nal.begin(), nal.end());
    au.keyframe = au.keyframe || type == 5;
    haveSlice = haveSlice || slice;
  }
  return units;
}

}  // namespace talpontiq::rtc::testing
