#include "protocol/client/session/link.h"

namespace talpontiq::client::session {

std::shared_ptr<LinkKit> LinkKit::of(const ClientConfig& c) {
  return std::make_shared<LinkKit>(LinkKit{c.url, c.authority_kid, c.authority_key, c.key,
                                           std::make_shared<GrantCell>(c.grant), c.pin, c.decode_audio});
}

ClientConfig LinkKit::config_for(Grant g) const {
  return ClientConfig{url, authority_kid, authority_key, std::move(g), key, decode_audio, pin};
}

}  // namespace talpontiq::client::session
