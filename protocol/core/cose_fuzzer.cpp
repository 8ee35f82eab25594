// Feeds arbitrary bytes to the COSE_Sign1 parser for every algorithm and content type, and to
// the grant check. An accepted object must rebuild to exactly the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/core/cose.h"
#include "protocol/core/keys.h"
#include "protocol/core/verify.h"

namespace {
using namespace talpontiq::core;

const keys::TrustedCloudKeys& trusted() {
  static const keys::CloudSigner issuer("kid", std::array<uint8_t, 32>{1});
  static const keys::TrustedCloudKeys keys(*keys::TrustedKey::create("kid", issuer.public_key()));
  return keys;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const cbor::ByteView in(data, size);
  for (auto alg : {cose::Algorithm::ES256, cose::Algorithm::Ed25519}) {
    for (auto type : {cose::kHoldGrantType, cose::kBoxCertType, cose::kWelcomeType, cose::kHelloType}) {
      auto s = cose::parse(in, alg, type);
      if (!s) continue;
      const auto header = cose::protected_header(alg, type, s->kid);
      const auto again = cose::envelope(header, s->payload, s->signature);
      if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
      if (alg == cose::Algorithm::Ed25519) {
        (void)cose::verify_ed25519(*s, std::array<uint8_t, 32>{});
      } else {
        (void)cose::verify_es256(*s, std::array<uint8_t, 65>{});
      }
    }
  }
  (void)verify::verify_grant(trusted(), in);
  return 0;
}
