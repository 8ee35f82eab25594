// Raw HTTP replies: a reply that parses keeps its body inside the input and agrees with its head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pontiq/core/box_info.h"
#include "pontiq/core/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pontiq::core;
  const ByteView raw(data, size);
  const auto reply = parseHTTPReply(raw);
  const auto head = parseHTTPHead(raw);
  if (reply.has_value() && !head.has_value()) std::abort();
  if (reply) {
    if (reply->status != head->status || reply->headers != head->headers) std::abort();
    if (reply->body.size() > size - head->bodyOffset) std::abort();
    for (const auto& [name, value] : reply->headers) {
      if (name != lowercased(name)) std::abort();
    }
  }
  return 0;
}
