// Feeds arbitrary text to the URL splitter and the origin parser; a parsed origin must survive a
// round trip through its serialized form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "screensaver/core/origin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using tal::screensaver::Origin;
  (void)tal::screensaver::UrlComponents::parse(text);
  if (const auto origin = Origin::parse(text)) {
    const auto again = Origin::parse(origin->serialized());
    if (!again || *again != *origin) __builtin_trap();
  }
  return 0;
}
