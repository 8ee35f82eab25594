#include "protocol/core/detail/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "protocol/core/detail/crypto_util.h"

namespace talpontiq::core::detail {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// The group and its order, made once and only read afterwards.
struct Curve {
  EC_GROUP* group;
  const BIGNUM* n;
  BIGNUM* half_n;
};

const Curve& curve() {
  static const Curve c = [] {
    Curve k{};
    k.group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (!k.group) std::abort();
    k.n = EC_GROUP_get0_order(k.group);
    k.half_n = BN_new();
    if (!k.half_n || BN_rshift1(k.half_n, k.n) != 1) std::abort();
    return k;
  }();
  return c;
}

Bn bn_from(std::span<const uint8_t> b, bool secret = false) {
  Bn out(secret ? BN_secure_new() : BN_new());
  if (!out || !BN_bin2bn(b.data(), static_cast<int>(b.size()), out.get())) std::abort();
  return out;
}

Bn bn_new(bool secret = false) {
  Bn out(secret ? BN_secure_new() : BN_new());
  if (!out) std::abort();
  return out;
}

Ctx ctx_new() {
  Ctx c(BN_CTX_secure_new());
  if (!c) std::abort();
  return c;
}

void bn_out(const BIGNUM* b, uint8_t* out32) {
  if (BN_bn2binpad(b, out32, 32) != 32) std::abort();
}

// Whether 1 <= v < n.
bool in_scalar_range(const BIGNUM* v) {
  return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, curve().n) < 0;
}

using Block = std::array<uint8_t, 32>;

// RFC 6979 section 3.2 with HMAC-SHA256, for a 256-bit order and a 256-bit digest.
class NonceGenerator {
 public:
  NonceGenerator(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> digest) {
    // bits2octets(h1): the digest as an integer, reduced once modulo n.
    Bn z = bn_from(digest);
    if (BN_cmp(z.get(), curve().n) >= 0) BN_sub(z.get(), z.get(), curve().n);
    Block h1{};
    bn_out(z.get(), h1.data());
    v_.fill(0x01);
    k_.fill(0x00);
    const uint8_t zero = 0x00;
    const uint8_t one = 0x01;
    k_ = hmac_sha256(k_, {v_, {&zero, 1}, d, h1});
    v_ = hmac_sha256(k_, {v_});
    k_ = hmac_sha256(k_, {v_, {&one, 1}, d, h1});
    v_ = hmac_sha256(k_, {v_});
    wipe(h1.data(), h1.size());
  }
  ~NonceGenerator() {
    wipe(k_.data(), k_.size());
    wipe(v_.data(), v_.size());
  }
  NonceGenerator(const NonceGenerator&) = delete;
  NonceGenerator& operator=(const NonceGenerator&) = delete;

  // The next candidate in 1..n-1.
  Bn next() {
    while (true) {
      if (started_) reseed();
      started_ = true;
      v_ = hmac_sha256(k_, {v_});
      Bn k = bn_from(v_, true);
      if (in_scalar_range(k.get())) return k;
    }
  }

 private:
  void reseed() {
    const uint8_t zero = 0x00;
    k_ = hmac_sha256(k_, {v_, {&zero, 1}});
    v_ = hmac_sha256(k_, {v_});
  }

  Block k_{};
  Block v_{};
  bool started_ = false;
};

}  // namespace

bool p256_valid_public(std::span<const uint8_t> pub) {
  if (pub.size() != 65 || pub[0] != 0x04) return false;
  const Curve& c = curve();
  Ctx ctx = ctx_new();
  Point p(EC_POINT_new(c.group));
  if (!p) std::abort();
  if (EC_POINT_oct2point(c.group, p.get(), pub.data(), pub.size(), ctx.get()) != 1) return false;
  return EC_POINT_is_on_curve(c.group, p.get(), ctx.get()) == 1 && EC_POINT_is_at_infinity(c.group, p.get()) == 0;
}

std::optional<P256Public> p256_public_from_secret(std::span<const uint8_t, 32> d) {
  const Curve& c = curve();
  Bn scalar = bn_from(d, true);
  if (!in_scalar_range(scalar.get())) return std::nullopt;
  Ctx ctx = ctx_new();
  Point q(EC_POINT_new(c.group));
  if (!q || EC_POINT_mul(c.group, q.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1) std::abort();
  P256Public out{};
  if (EC_POINT_point2oct(c.group, q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx.get()) !=
      out.size()) {
    std::abort();
  }
  return out;
}

std::array<uint8_t, 32> p256_rfc6979_nonce(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> digest) {
  NonceGenerator gen(d, digest);
  Bn k = gen.next();
  std::array<uint8_t, 32> out{};
  bn_out(k.get(), out.data());
  return out;
}

P256Signature p256_sign(std::span<const uint8_t, 32> d_bytes, std::span<const uint8_t, 32> digest) {
  const Curve& c = curve();
  Ctx ctx = ctx_new();
  Bn d = bn_from(d_bytes, true);
  Bn e = bn_from(digest);
  BN_nnmod(e.get(), e.get(), c.n, ctx.get());
  NonceGenerator gen(d_bytes, digest);
  Point r_point(EC_POINT_new(c.group));
  Bn x = bn_new();
  Bn r = bn_new();
  Bn s = bn_new(true);
  Bn k_inv = bn_new(true);
  Bn tmp = bn_new(true);
  if (!r_point) std::abort();
  while (true) {
    Bn k = gen.next();
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    if (EC_POINT_mul(c.group, r_point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(c.group, r_point.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(r.get(), x.get(), c.n, ctx.get()) != 1) {
      std::abort();
    }
    if (BN_is_zero(r.get())) continue;
    // s = k^-1 (e + r d) mod n
    if (!BN_mod_inverse(k_inv.get(), k.get(), c.n, ctx.get()) ||
        BN_mod_mul(tmp.get(), r.get(), d.get(), c.n, ctx.get()) != 1 ||
        BN_mod_add(tmp.get(), tmp.get(), e.get(), c.n, ctx.get()) != 1 ||
        BN_mod_mul(s.get(), k_inv.get(), tmp.get(), c.n, ctx.get()) != 1) {
      std::abort();
    }
    if (BN_is_zero(s.get())) continue;
    break;
  }
  if (BN_cmp(s.get(), c.half_n) > 0) BN_sub(s.get(), c.n, s.get());
  P256Signature out{};
  bn_out(r.get(), out.data());
  bn_out(s.get(), out.data() + 32);
  return out;
}

bool p256_rs_in_range(std::span<const uint8_t, 64> sig) {
  Bn r = bn_from(sig.first<32>());
  Bn s = bn_from(sig.last<32>());
  return in_scalar_range(r.get()) && in_scalar_range(s.get());
}

bool p256_is_low_s(std::span<const uint8_t, 64> sig) {
  Bn s = bn_from(sig.last<32>());
  return BN_cmp(s.get(), curve().half_n) <= 0;
}

P256Signature p256_low_s(std::span<const uint8_t, 64> sig) {
  P256Signature out{};
  std::copy(sig.begin(), sig.end(), out.begin());
  if (!p256_rs_in_range(sig) || p256_is_low_s(sig)) return out;
  Bn s = bn_from(sig.last<32>());
  BN_sub(s.get(), curve().n, s.get());
  bn_out(s.get(), out.data() + 32);
  return out;
}

bool p256_verify(std::span<const uint8_t> pub, std::span<const uint8_t, 32> digest, std::span<const uint8_t, 64> sig) {
  if (!p256_valid_public(pub)) return false;
  char group_name[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
                         OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pub.data()), pub.size()),
                         OSSL_PARAM_END};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
  std::unique_ptr<ECDSA_SIG, SigFree> es(ECDSA_SIG_new());
  Bn r = bn_from(sig.first<32>());
  Bn s = bn_from(sig.last<32>());
  if (!es || ECDSA_SIG_set0(es.get(), r.get(), s.get()) != 1) return false;
  (void)r.release();  // now owned by the ECDSA_SIG
  (void)s.release();
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(es.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> vctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  const bool ok = vctx && EVP_PKEY_verify_init(vctx.get()) == 1 &&
                  EVP_PKEY_verify(vctx.get(), der, static_cast<size_t>(der_len), digest.data(), digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

}  // namespace talpontiq::core::detail
