// Any bytes from the box as WebSocket frames, fed in two pieces: messages stay within the limit and the
// reader never holds much more than one frame's worth.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/client/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using talpontiq::client::ws::FrameReader;
  if (size == 0) return 0;
  const size_t cut = data[0] % size;
  FrameReader reader(1024);
  const std::span<const uint8_t> in(data + 1, size - 1);
  for (auto piece : {in.first(cut > in.size() ? in.size() : cut), in.subspan(cut > in.size() ? in.size() : cut)}) {
    reader.feed(piece);
    for (;;) {
      auto r = reader.next();
      if (r.status == FrameReader::Result::Status::Message && r.message.data.size() > 1024) __builtin_trap();
      if (r.status != FrameReader::Result::Status::Message) {
        if (r.status == FrameReader::Result::Status::Failed && reader.buffered() != 0) __builtin_trap();
        break;
      }
    }
  }
  return 0;
}
