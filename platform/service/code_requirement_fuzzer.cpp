#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/service/code_requirement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = platform::service::parseCodeRequirement(text);
  // Whatever is accepted is exactly what formatting it gives back.
  if (parsed && platform::service::formatCodeRequirement(*parsed) != text) std::abort();
  return 0;
}
