#pragma once
// Private helpers of the message decoders (not installed with the public headers).

#include <algorithm>
#include <expected>

#include "protocol/core/cbor.h"

namespace talpontiq::core::detail {

inline std::unexpected<cbor::DecodeError> malformed() {
  return std::unexpected<cbor::DecodeError>(cbor::DecodeError::Malformed);
}

inline bool same(const cbor::Bytes& a, cbor::ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace talpontiq::core::detail

// Unwraps a taker's result or leaves the decoder with its error.
#define TALPONTIQ_TAKE(var, expr)                        \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)
