// Feeds arbitrary frames to the signalling reader; whatever it accepts must survive a write and
// a second read unchanged, and every "b" text it decodes must be the canonical encoding.
#include <cstdlib>

#include "protocol/session/signal.h"

using namespace talpontiq::session::signal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = decode(text); bytes && encode(*bytes) != text) std::abort();

  const auto sig = Signal::from_json(text);
  if (!sig) {
    if (size > kMaxFrameBytes && sig.error() != SignalError::too_large()) std::abort();
    return 0;
  }
  if (size > kMaxFrameBytes) std::abort();
  const auto again = Signal::from_json(sig->to_json());
  if (!again || *again != *sig) std::abort();
  if (const auto bytes = decode(sig->field()); bytes && encode(*bytes) != sig->field()) std::abort();
  return 0;
}
