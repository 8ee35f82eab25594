// Any line given to the camera-rect parser, and any option value given to the first-placement
// parser, gives a placement inside its bounds or nothing; a first placement is always visible, reason start.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "screen/camera/camera_rect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  std::string cur;
  for (char c : text) {
    if (c == ' ') {
      if (!cur.empty()) fields.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) fields.push_back(cur);
  const auto r = tal::screen::CameraRect::parse(fields);
  if (r && !(r->x >= 0 && r->x <= 1 && r->y >= 0 && r->y <= 1 && r->size > 0 && r->size <= 1)) std::abort();
  const auto initial = tal::screen::CameraRect::parseInitial(text);
  if (initial && !(initial->x >= 0 && initial->x <= 1 && initial->y >= 0 && initial->y <= 1 && initial->size > 0 &&
                   initial->size <= 1 && initial->visible && initial->reason == tal::screen::CameraRect::Reason::start)) {
    std::abort();
  }
  return 0;
}
