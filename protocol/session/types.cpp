#include "protocol/session/types.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

namespace talpontiq::session::types {

SocketAddress SocketAddress::v4(std::array<uint8_t, 4> ip, uint16_t port) {
  SocketAddress a;
  a.family = Family::V4;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<uint8_t, 16> ip, uint16_t port) {
  SocketAddress a;
  a.family = Family::V6;
  a.ip = ip;
  a.port = port;
  return a;
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    inet_ntop(AF_INET, ip.data(), text, sizeof text);
    return fmt::format("{}:{}", text, port);
  }
  inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  return fmt::format("[{}]:{}", text, port);
}

std::ostream& operator<<(std::ostream& os, const SocketAddress& a) {
  return os << a.to_string();
}

std::string_view SessionEvent::name() const {
  static constexpr std::array<std::string_view, std::variant_size_v<Kind>> kNames{
      "Welcomed",  "Live",           "Video",       "Audio",        "ScreenVideo", "SpeakerAudio", "KeyframeWanted",
      "RoomState", "PtzRequest",     "PtzState",    "Profile",      "Present",     "Leave",        "ShowTvPicture",
      "CameraUse", "OfferWithdrawn", "RoomOffered", "GrantRenewed", "Closed"};
  return kNames[kind.index()];
}

std::ostream& operator<<(std::ostream& os, const SessionEvent& e) {
  using E = SessionEvent;
  os << e.name();
  if (const auto* w = e.as<E::Welcomed>()) {
    os << "(hold " << w->hold_id << ", exp " << w->exp << ", scopes " << int{w->scopes.bits()} << ")";
  } else if (const auto* v = e.as<E::Video>()) {
    os << "(" << v->data.size() << " bytes, ts " << v->rtp_timestamp << (v->keyframe ? ", key)" : ")");
  } else if (const auto* sv = e.as<E::ScreenVideo>()) {
    os << "(" << sv->data.size() << " bytes, ts " << sv->rtp_timestamp << (sv->keyframe ? ", key)" : ")");
  } else if (const auto* a = e.as<E::Audio>()) {
    os << "(" << a->data.size() << " bytes, ts " << a->rtp_timestamp << ")";
  } else if (const auto* sa = e.as<E::SpeakerAudio>()) {
    os << "(" << sa->data.size() << " bytes, ts " << sa->rtp_timestamp << ")";
  } else if (const auto* r = e.as<E::RoomState>()) {
    os << (r->state ? "(state)" : "(none)");
  } else if (const auto* p = e.as<E::Present>()) {
    os << "(present " << p->present << ", replaced " << p->replaced << ")";
  } else if (const auto* c = e.as<E::CameraUse>()) {
    os << "(" << c->in_use << ")";
  } else if (const auto* ow = e.as<E::OfferWithdrawn>()) {
    os << "(offer " << ow->offer << ")";
  } else if (const auto* ro = e.as<E::RoomOffered>()) {
    os << "(offer " << ro->offer << ", expires in " << ro->expires_in_s << " s)";
  } else if (const auto* g = e.as<E::GrantRenewed>()) {
    os << "(exp " << g->exp << ")";
  } else if (const auto* cl = e.as<E::Closed>()) {
    os << "(" << core::session::describe(cl->reason) << ", " << cl->detail << ")";
  }
  return os;
}

}  // namespace talpontiq::session::types
