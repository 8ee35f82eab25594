#include "protocol/session/error.h"

#include <fmt/format.h>

namespace talpontiq::session::error {

std::string_view track_name(Track t) {
  switch (t) {
    case Track::Camera:
      return "camera";
    case Track::Mic:
      return "mic";
    case Track::Speaker:
      return "speaker";
    case Track::Screen:
      break;
  }
  return "screen";
}

std::string describe(const SessionError& e) {
  using E = SessionError;
  struct Visitor {
    std::string operator()(const E::Closed&) const { return "session is closed"; }
    std::string operator()(const E::NotLive&) const { return "session is not live"; }
    std::string operator()(const E::ScopeNotGranted& s) const {
      return fmt::format("scope {} is not granted", s.scope.as_str());
    }
    std::string operator()(const E::NotNegotiated& n) const {
      return fmt::format("no {} track was negotiated", track_name(n.track));
    }
    std::string operator()(const E::InvalidMedia& m) const { return fmt::format("invalid media: {}", m.text); }
    std::string operator()(const E::WrongHold&) const { return "renewed grant belongs to a different hold"; }
    std::string operator()(const E::NoLocalCandidates&) const { return "no usable local ICE candidate"; }
    std::string operator()(const E::Protocol& p) const { return core::error::describe(p.error); }
    std::string operator()(const E::Engine& en) const { return fmt::format("webrtc engine: {}", en.text); }
    std::string operator()(const E::Internal&) const { return "internal error"; }
  };
  return std::visit(Visitor{}, e.kind);
}

std::ostream& operator<<(std::ostream& os, const SessionError& e) {
  return os << describe(e);
}

std::string SessionError::debug_string() const {
  using E = SessionError;
  struct Visitor {
    std::string operator()(const E::Closed&) const { return "Closed"; }
    std::string operator()(const E::NotLive&) const { return "NotLive"; }
    std::string operator()(const E::ScopeNotGranted& s) const {
      return fmt::format("ScopeNotGranted({})", s.scope.as_str());
    }
    std::string operator()(const E::NotNegotiated& n) const {
      return fmt::format("NotNegotiated(\"{}\")", track_name(n.track));
    }
    std::string operator()(const E::InvalidMedia& m) const { return fmt::format("InvalidMedia(\"{}\")", m.text); }
    std::string operator()(const E::WrongHold&) const { return "WrongHold"; }
    std::string operator()(const E::NoLocalCandidates&) const { return "NoLocalCandidates"; }
    std::string operator()(const E::Protocol& p) const {
      if (p.error.retry_after) {
        return fmt::format("Protocol(code={}, retry_after={})", p.error.code.as_str(), *p.error.retry_after);
      }
      return fmt::format("Protocol(code={})", p.error.code.as_str());
    }
    std::string operator()(const E::Engine& en) const { return fmt::format("Engine(\"{}\")", en.text); }
    std::string operator()(const E::Internal&) const { return "Internal"; }
  };
  return std::visit(Visitor{}, kind);
}

}  // namespace talpontiq::session::error
