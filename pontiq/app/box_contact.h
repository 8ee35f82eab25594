#pragma once
// The helper's own two requests to a box, beside the protocol library: reading its info before a
// link (and for auto-linking), and asking it to make itself heard. Both block their caller (a serial
// queue of the link road, the browser or the chirp request) until an answer, a failure or the deadline.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/http_exchange.h"
#include "pontiq/core/box_info.h"

namespace pontiq::app {

// The info reply is bounded like the one over the cable; a longer body counts as no answer.
inline constexpr size_t kBoxInfoBodyLimit = 65536;
inline constexpr double kBoxRequestTimeoutSeconds = 10;

class BoxInfoFetch {
 public:
  explicit BoxInfoFetch(platform::net::HttpClient& http) : http_(http) {}
  core::BoxInfoResult fetch(const std::string& baseURL, const std::optional<std::string>& certSHA256,
                            double timeout) const;

 private:
  platform::net::HttpClient& http_;
};

struct ChirpAnswer {
  int64_t status = 0;  // 0 when no HTTP status was obtained
  core::Bytes body;    // at most the chirp body limit
  bool operator==(const ChirpAnswer&) const = default;
};

class ChirpPost {
 public:
  explicit ChirpPost(platform::net::HttpClient& http) : http_(http) {}
  ChirpAnswer post(const std::string& baseURL, const std::optional<std::string>& certSHA256, double timeout) const;

 private:
  platform::net::HttpClient& http_;
};

}  // namespace pontiq::app
