// Whatever parses serialises, and the serialised form reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pontiq/core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pontiq::core;
  const auto v = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  const auto text = serializeJson(*v);
  if (!text) std::abort();
  const auto again = parseJson(*text);
  if (!again || serializeJson(*again) != text) std::abort();
  return 0;
}
