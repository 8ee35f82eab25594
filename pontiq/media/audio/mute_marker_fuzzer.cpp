// Any bytes: decoding never crashes, and what decodes encodes to bytes that decode to the same marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pontiq/media/audio/mute_marker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto marker = pontiq::media::decodeMarker(text);
  if (!marker) return 0;
  (void)marker->writtenDate();
  const auto bytes = pontiq::media::encodeMarker(*marker);
  if (!bytes) std::abort();  // every decoded volume is finite
  const auto again = pontiq::media::decodeMarker(*bytes);
  if (!again || !(*again == *marker)) std::abort();
  return 0;
}
