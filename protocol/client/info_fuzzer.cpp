// Any text as the box's info body: read or refused with one of the reader's kinds, never a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/client/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using talpontiq::client::Error;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = talpontiq::client::http::read_info(text);
  if (!info && info.error().kind != Error::Kind::Unexpected && info.error().kind != Error::Kind::WrongBox) {
    __builtin_trap();
  }
  (void)talpontiq::client::http::refusal({500, std::string(text)});
  return 0;
}
