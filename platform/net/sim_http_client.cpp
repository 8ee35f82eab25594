#include "platform/net/sim_http_client.h"

namespace platform::net {

void SimHttpClient::answer(const std::string& url, HttpResult result) {
  answer(url, [result](const HttpRequest&) { return result; });
}

void SimHttpClient::answer(const std::string& url, Responder responder) {
  std::lock_guard g(mu_);
  responders_[url] = std::move(responder);
}

std::vector<HttpRequest> SimHttpClient::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

HttpResult SimHttpClient::exchange(const HttpRequest& request) {
  Responder responder;
  {
    std::lock_guard g(mu_);
    requests_.push_back(request);
    const auto it = responders_.find(request.baseURL + request.path);
    if (it != responders_.end()) responder = it->second;
  }
  if (!splitBaseURL(request.baseURL)) return std::unexpected(HttpFailure::badURL);
  if (!responder) return std::unexpected(HttpFailure::unreachable);
  HttpResult result = responder(request);
  if (result && result->body.size() > request.bodyLimit) {
    result->body.clear();
    result->overflowed = true;
  }
  return result;
}

}  // namespace platform::net
