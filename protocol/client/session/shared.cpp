#include "protocol/client/session/shared.h"

namespace talpontiq::client::session {

std::string describe(const SendError& e) {
  switch (e.kind) {
    case SendError::Kind::NotLive:
      return "the link is not live yet";
    case SendError::Kind::Ended:
      return "the session has ended";
    case SendError::Kind::ScopeNotGranted:
      return "scope " + std::string(e.scope.as_str()) + " is not granted";
    case SendError::Kind::QueueFull:
      return "the send queue is full";
    case SendError::Kind::InvalidMedia:
      return "invalid media: " + std::string(e.text);
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const SendError& e) {
  return os << describe(e);
}

}  // namespace talpontiq::client::session
