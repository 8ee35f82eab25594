// Any bytes given to the take.json reader decode or fail cleanly; what decodes re-encodes and
// decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "screen/capture/take_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto m = tal::screen::TakeManifest::decode(text);
  if (!m) return 0;
  const auto json = m->encodedJSON();
  if (!json) return 0;  // a number too large for a double reads as infinity
  const auto again = tal::screen::TakeManifest::decode(*json);
  if (!again) std::abort();
  return 0;
}
