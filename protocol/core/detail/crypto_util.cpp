#include "protocol/core/detail/crypto_util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <vector>

namespace talpontiq::core::detail {

namespace {
EVP_MD_CTX* ctx_of(void* p) {
  return static_cast<EVP_MD_CTX*>(p);
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_of(ctx_));
}

void Sha256::update(ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_of(ctx_), data.data(), data.size());
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_of(ctx_), d.data(), &len);
  return d;
}

Digest sha256(ByteView data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

Digest sha256(std::initializer_list<ByteView> parts) {
  Sha256 h;
  for (auto p : parts) h.update(p);
  return h.finish();
}

Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  // One buffer: the parts are small (labels, transcripts, a grant of at most 2 KiB).
  size_t total = 0;
  for (auto p : parts) total += p.size();
  std::vector<uint8_t> msg;
  msg.reserve(total);
  for (auto p : parts) msg.insert(msg.end(), p.begin(), p.end());
  Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), d.data(), &len);
  wipe(msg.data(), msg.size());
  return d;
}

bool equal_ct(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* p, size_t n) {
  if (n) OPENSSL_cleanse(p, n);
}

}  // namespace talpontiq::core::detail
