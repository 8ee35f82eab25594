#pragma once
// The Linux backend: TCP through the kernel, TLS through the shared pinned connection set-up.

#include "platform/net/http_exchange.h"

namespace platform::net {

class SocketHttpClient final : public HttpClient {
 public:
  HttpResult exchange(const HttpRequest& request) override;
};

}  // namespace platform::net
