#pragma once
// Test certificates: a fresh P-256 key and a self-signed certificate, made per run.

#include <cstdint>
#include <string>
#include <vector>

#include "base/tls/pinned_tls.h"

namespace tal::tls::testing {

struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
  std::vector<std::uint8_t> cert_der;
  Pin pin{};  // SHA-256 over cert_der
};

// `expired`: valid from two days ago to one day ago.
SelfSigned make_self_signed(const std::string& common_name = "talvane-box", bool expired = false);

}  // namespace tal::tls::testing
