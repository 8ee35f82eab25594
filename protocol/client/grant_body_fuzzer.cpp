// Any text as the box's pairing and room answers: each reader accepts or refuses, never a fault; a read
// finish body keeps a grant body that reads on its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/client/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = talpontiq::client::http;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)http::GrantStartBody::read(text);
  (void)http::DeclinedBody::read(text);
  const auto grant = http::GrantBody::read(text);
  if (const auto finish = http::GrantFinishBody::read(text); finish && !grant) __builtin_trap();
  return 0;
}
