// Any bytes as a box's HTTP answer: parsed or refused, never a fault; a parsed body is UTF-8.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/client/detail/text.h"
#include "protocol/client/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto r = talpontiq::client::tls::parse_response(in)) {
    if (!talpontiq::client::detail::is_utf8(r->body)) __builtin_trap();
  }
  if (auto d = talpontiq::client::tls::dechunk(in)) {
    if (d->size() > size) __builtin_trap();
  }
  return 0;
}
