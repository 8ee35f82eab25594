// Feeds arbitrary bytes to the bounds check, the value reader and both field-list readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/core/cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talpontiq::core;
  const cbor::ByteView in(data, size);
  const bool bounded = cbor::check_bounds(in);
  auto f = cbor::Fields::versioned(in);
  auto p = messages::Pairs::versioned(in);
  // Both readers agree on everything but the entry limit.
  if (f && !p) std::abort();
  if (!bounded && (f || p)) std::abort();
  if (!f && p && f.error() != cbor::DecodeError::Malformed) std::abort();
  if (bounded) (void)cbor::read_value(in);
  return 0;
}
