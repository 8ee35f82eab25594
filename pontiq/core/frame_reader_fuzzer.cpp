// A byte stream of frames: reading never overruns, and frames re-encode to the bytes consumed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pontiq/core/frame_reader.h"
#include "pontiq/core/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pontiq::core;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  FrameReader r(1 << 16);
  r.feed(in);
  size_t consumed = 0;
  while (auto f = r.next()) {
    const auto bytes = encodeFrame(static_cast<FrameType>(f->type), f->payload);
    if (in.substr(consumed, bytes.size()) !=
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
      std::abort();
    }
    consumed += bytes.size();
  }
  return 0;
}
