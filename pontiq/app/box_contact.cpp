#include "pontiq/app/box_contact.h"

#include "pontiq/core/chirp.h"

namespace pontiq::app {

using platform::net::HttpFailure;
using platform::net::HttpRequest;

core::BoxInfoResult BoxInfoFetch::fetch(const std::string& baseURL, const std::optional<std::string>& certSHA256,
                                        double timeout) const {
  HttpRequest req;
  req.method = "GET";
  req.baseURL = baseURL;
  req.path = "/api/pontiq/info";
  req.headers = {{"Accept", "application/json"}};
  req.certSHA256 = certSHA256;
  req.timeoutSeconds = timeout;
  req.bodyLimit = kBoxInfoBodyLimit;
  const auto answer = http_.exchange(req);
  if (!answer) {
    switch (answer.error()) {
      case HttpFailure::badURL:
        return core::BoxInfoResult::failed(core::RoomErrorCode::badRequest);
      case HttpFailure::untrusted:
        return core::BoxInfoResult::failed(core::RoomErrorCode::untrusted);
      case HttpFailure::unreachable:
        break;
    }
    return core::BoxInfoResult::failed(core::RoomErrorCode::unreachable);
  }
  if (answer->overflowed) return core::BoxInfoResult::failed(core::RoomErrorCode::unreachable);
  std::optional<std::string> retryAfter;
  if (const auto it = answer->headers.find("retry-after"); it != answer->headers.end()) retryAfter = it->second;
  return core::parseBoxInfoResponse(answer->status, answer->body, retryAfter);
}

ChirpAnswer ChirpPost::post(const std::string& baseURL, const std::optional<std::string>& certSHA256,
                            double timeout) const {
  HttpRequest req;
  req.method = "POST";
  req.baseURL = baseURL;
  req.path = "/api/pontiq/chirp";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = "{}";
  req.certSHA256 = certSHA256;
  req.timeoutSeconds = timeout;
  req.bodyLimit = core::chirpBodyLimit;
  const auto answer = http_.exchange(req);
  if (!answer) return {};
  return {answer->status, answer->overflowed ? core::Bytes{} : answer->body};
}

}  // namespace pontiq::app
