// Feeds arbitrary bytes to the configuration decoder and its two probes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "screensaver/core/saver_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using tal::screensaver::SaverConfig;
  const auto config = SaverConfig::decode(bytes);
  if (config) {
    // A decoded configuration always satisfies its own rules.
    if (!SaverConfig::isBearerToken(config->sessionToken)) __builtin_trap();
    if (!SaverConfig::isSafeIdentifier(config->teamId, 128)) __builtin_trap();
    if (config->description().find(config->sessionToken) != std::string::npos && config->sessionToken.size() > 12) {
      __builtin_trap();
    }
  }
  (void)SaverConfig::asksForDemo(bytes);
  (void)SaverConfig::declaredOrigin(bytes);
  return 0;
}
