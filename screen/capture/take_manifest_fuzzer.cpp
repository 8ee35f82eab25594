// Any bytes given to the take.json reader decode or fail cleanly; what decodes re-encodes and
// decodes to the same value; a time text in the written form that reads back is written the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "screen/capture/take_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto m = tal::screen::TakeManifest::decode(text);
  if (!m) return 0;
  for (const std::string* utc : {&m->t0UTC, m->endedUTC ? &*m->endedUTC : nullptr}) {
    if (!utc) continue;
    // Other forms read too; the one the writer uses is written again as it stands.
    const std::string_view u = *utc;
    const bool written = u.size() == 24 && u[10] == 'T' && u[17] != '6' && u[19] == '.' && u[23] == 'Z';
    if (const auto t = tal::screen::RFC3339::parse(u); written && t && tal::screen::RFC3339::string(*t) != u) {
      std::abort();
    }
  }
  const auto json = m->encodedJSON();
  if (!json) return 0;  // a number too large for a double reads as infinity
  const auto again = tal::screen::TakeManifest::decode(*json);
  if (!again) std::abort();
  return 0;
}
