#pragma once
// Scripted box answers for tests: each full URL (base URL plus path) answers what it was given;
// any other URL is unreachable. Requests are recorded in order.

#include <functional>
#include <mutex>

#include "platform/net/http_exchange.h"

namespace platform::net {

class SimHttpClient final : public HttpClient {
 public:
  using Responder = std::function<HttpResult(const HttpRequest&)>;

  void answer(const std::string& url, HttpResult result);
  void answer(const std::string& url, Responder responder);
  std::vector<HttpRequest> requests() const;

  // Applies the bound as the real backend does: a body over the request's limit is dropped.
  HttpResult exchange(const HttpRequest& request) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Responder> responders_;
  std::vector<HttpRequest> requests_;
};

}  // namespace platform::net
