#pragma once
// The connection settings a session starts from, and the link kit every side of a running session
// shares: where the box is, whose authority it carries, the key, and the current grant under its lock.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/client/client_key.h"
#include "protocol/client/grant.h"
#include "protocol/client/pairing.h"
#include "protocol/client/session/renewal.h"
#include "protocol/client/tls.h"
#include "protocol/client/url.h"

namespace talpontiq::client::session {

struct ClientConfig {
  Url url;
  std::string authority_kid;
  std::array<uint8_t, 32> authority_key{};
  Grant grant;
  ClientKey key;
  bool decode_audio = true;
  std::optional<tls::CertPin> pin;
};

// Made once at session start; the renewal replaces the grant, signed requests and follow-up sessions
// read the latest one.
struct LinkKit {
  Url url;
  std::string authority_kid;
  std::array<uint8_t, 32> authority_key{};
  ClientKey key;
  std::shared_ptr<GrantCell> grant;
  std::optional<tls::CertPin> pin;
  bool decode_audio = true;

  static std::shared_ptr<LinkKit> of(const ClientConfig& config);
  http::Authority authority() const { return {authority_kid, authority_key}; }
  // The settings of a follow-up session with `grant`.
  ClientConfig config_for(Grant grant) const;
};

}  // namespace talpontiq::client::session
