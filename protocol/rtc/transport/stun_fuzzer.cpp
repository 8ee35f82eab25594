// Any bytes through the STUN parser: parse, check integrity, and re-encode what parsed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/rtc/transport/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talpontiq::rtc;
  const std::span<const uint8_t> bytes(data, size);
  auto m = stun::parse(bytes);
  if (!m) return 0;
  (void)stun::verifyIntegrity(bytes, *m, "password");
  if (m->errorCode && (m->errorCode->code < 300 || m->errorCode->code > 699)) __builtin_trap();
  const auto again = stun::encode(*m, "password");
  auto back = stun::parse(again);
  if (!back || back->username != m->username || back->priority != m->priority ||
      back->xorMappedAddress != m->xorMappedAddress || back->iceControlling != m->iceControlling ||
      back->iceControlled != m->iceControlled || back->useCandidate != m->useCandidate ||
      !stun::verifyIntegrity(again, *back, "password")) {
    __builtin_trap();
  }
  return 0;
}
