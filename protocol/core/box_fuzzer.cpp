// Feeds arbitrary bytes to the box's checks of outside input: the hello, a renewal, the box
// session, and SPAKE2 messages on both sides of the pairing exchange.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/core/box.h"
#include "protocol/core/box_session.h"
#include "protocol/core/pake.h"

namespace {
using namespace talpontiq::core;

const verify::BoxConfig& config() {
  static const keys::CloudSigner issuer("cloud", std::array<uint8_t, 32>{7});
  static const keys::BoxIdentity box = keys::BoxIdentity::from_seed(std::array<uint8_t, 32>{5});
  static const verify::BoxConfig c{"box",
                                   {},
                                   keys::TrustedCloudKeys(*keys::TrustedKey::create("cloud", issuer.public_key())),
                                   box,
                                   box.fingerprint(),
                                   60,
                                   10,
                                   20,
                                   86400,
                                   3600,
                                   messages::ScopeSet::all()};
  return c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const cbor::Bytes in(data, data + size);
  verify::BoxState state(8);
  (void)verify::verify_hello(config(), state, 1767225600, in);
  messages::HoldGrant current;
  current.scopes = messages::ScopeSet::all();
  (void)verify::verify_renew(config(), state, 1767225600, current, messages::ScopeSet::all(), in);
  session::BoxSession s(1767225600, {});
  (void)s.handle(config(), state, 1767225600, session::Input::Hello{{}, in});

  pake::Key32 seed{};
  pake::PublicKey65 pub{};
  pake::Key32 authority{};
  auto pending = pake::client_start(seed, in, pub, authority);
  const std::vector<cbor::Bytes> msgs{in};
  (void)std::move(pending).confirm({}, {}, msgs);
  const std::vector<cbor::Bytes> codes{in};
  const std::vector<cbor::Bytes> client_msgs{in, in};
  if (auto box = pake::box_start(seed, codes, pub, authority, client_msgs)) {
    (void)std::move(*box).verify({}, {}, std::vector<cbor::Bytes>{in});
  }
  return 0;
}
