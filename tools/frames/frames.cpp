// tal-frames: reads the helper's stdout frames from standard input and prints one line per frame:
// "E <json>" for an event, "L <text>" for a log line. Exits 1 on a frame it cannot read.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "pontiq/core/frame_reader.h"
#include "pontiq/core/frames.h"

int main() {
  using namespace pontiq::core;
  FrameReader reader(maxFramePayloadBytes);
  char buf[65536];
  const auto drain = [&]() -> bool {
    while (auto f = reader.next()) {
      const char* tag = f->type == static_cast<uint8_t>(FrameType::event) ? "E"
                        : f->type == static_cast<uint8_t>(FrameType::log) ? "L"
                                                                          : nullptr;
      if (tag) {
        // Written by length: a payload with a NUL inside is printed whole, not cut at it.
        std::printf("%s ", tag);
        std::fwrite(f->payload.data(), 1, f->payload.size(), stdout);
        std::fputc('\n', stdout);
      } else {
        std::printf("? type=%u bytes=%zu\n", f->type, f->payload.size());
      }
    }
    std::fflush(stdout);
    return !reader.failed();
  };
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.feed(std::string_view(buf, static_cast<size_t>(n)));
    if (!drain()) {
      std::fprintf(stderr, "tal-frames: a frame is longer than the limit\n");
      return 1;
    }
  }
  if (reader.hasPartial()) {
    std::fprintf(stderr, "tal-frames: the stream ends inside a frame\n");
    return 1;
  }
  return 0;
}
