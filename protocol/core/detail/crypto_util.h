#pragma once
// Private hashing and comparison helpers over libcrypto (not part of the public headers, which
// stay free of crypto library types).

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace talpontiq::core::detail {

using ByteView = std::span<const uint8_t>;
using Digest = std::array<uint8_t, 32>;

Digest sha256(ByteView data);
Digest sha256(std::initializer_list<ByteView> parts);

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Digest finish();

 private:
  void* ctx_;
};

// HMAC-SHA256 over the parts, concatenated without separators.
Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// Constant-time equality; sizes are compared first (a size is not secret).
bool equal_ct(ByteView a, ByteView b);

// Clears memory in a way the compiler keeps.
void wipe(void* p, size_t n);

}  // namespace talpontiq::core::detail
