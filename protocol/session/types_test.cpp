#include "protocol/session/types.h"

#include <gtest/gtest.h>

#include <sstream>

#include "protocol/session/error.h"

namespace talpontiq::session {
namespace {

using core::messages::Scope;
using error::SessionError;
using error::Track;
using types::SessionEvent;

TEST(SessionError, ValuesTextsAndDebug) {
  using E = SessionError;
  struct Case {
    SessionError error;
    uint8_t value;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {E::Closed{}, 0, "session is closed", "Closed"},
      {E::NotLive{}, 1, "session is not live", "NotLive"},
      {E::ScopeNotGranted{Scope::ScreenToTv}, 2, "scope screen-to-tv is not granted", "ScopeNotGranted(screen-to-tv)"},
      {E::NotNegotiated{Track::Speaker}, 3, "no speaker track was negotiated", "NotNegotiated(\"speaker\")"},
      {E::InvalidMedia{"empty unit"}, 4, "invalid media: empty unit", "InvalidMedia(\"empty unit\")"},
      {E::WrongHold{}, 5, "renewed grant belongs to a different hold", "WrongHold"},
      {E::NoLocalCandidates{}, 6, "no usable local ICE candidate", "NoLocalCandidates"},
      {E::Protocol{{core::error::ErrorCode::Busy, 30}}, 7, "pontiq code=busy", "Protocol(code=busy, retry_after=30)"},
      {E::Protocol{{core::error::ErrorCode::GrantInvalid, std::nullopt}}, 7, "pontiq code=grant-invalid",
       "Protocol(code=grant-invalid)"},
      {E::Engine{"dtls handshake failed"}, 8, "webrtc engine: dtls handshake failed",
       "Engine(\"dtls handshake failed\")"},
      {E::Internal{}, 9, "internal error", "Internal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.value(), c.value) << c.text;
    EXPECT_EQ(describe(c.error), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    std::ostringstream os;
    os << c.error;
    EXPECT_EQ(os.str(), c.text);
  }
  const std::pair<Track, std::string_view> tracks[] = {
      {Track::Camera, "camera"}, {Track::Mic, "mic"}, {Track::Speaker, "speaker"}, {Track::Screen, "screen"}};
  for (const auto& [t, n] : tracks)
    EXPECT_EQ(describe(SessionError(E::NotNegotiated{t})), "no " + std::string(n) + " track was negotiated");
  EXPECT_EQ(SessionError(E::Closed{}), SessionError(E::Closed{}));
  EXPECT_NE(SessionError(E::Engine{"a"}), SessionError(E::Engine{"b"}));
}

TEST(SessionEvent, VariantsInOrderWithNames) {
  using E = SessionEvent;
  const std::vector<SessionEvent> events = {
      E::Welcomed{"hold-1", 1767225600, core::messages::ScopeSet{Scope::Mic, Scope::ScreenToTv}},
      E::Live{},
      E::Video{{1, 2, 3}, 90000, true},
      E::Audio{{4}, 960},
      E::ScreenVideo{{5}, 1, false},
      E::SpeakerAudio{{6}, 2},
      E::KeyframeWanted{},
      E::RoomState{std::nullopt},
      E::PtzRequest{core::messages::PtzRequest{core::messages::PtzOp::Home, std::nullopt, std::nullopt}},
      E::PtzState{},
      E::Profile{core::messages::Profile::named("Ana")},
      E::Present{false, true},
      E::Leave{},
      E::ShowTvPicture{},
      E::CameraUse{true},
      E::OfferWithdrawn{7},
      E::RoomOffered{8, 120},
      E::GrantRenewed{1767229200},
      E::Closed{core::session::CloseReason::PeerBye, "bye"},
  };
  const std::string_view names[] = {"Welcomed",       "Live",           "Video",        "Audio",         "ScreenVideo",
                                    "SpeakerAudio",   "KeyframeWanted", "RoomState",    "PtzRequest",    "PtzState",
                                    "Profile",        "Present",        "Leave",        "ShowTvPicture", "CameraUse",
                                    "OfferWithdrawn", "RoomOffered",    "GrantRenewed", "Closed"};
  ASSERT_EQ(events.size(), std::size(names));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind.index(), i);
    EXPECT_EQ(events[i].name(), names[i]);
    EXPECT_EQ(events[i], events[i]);
    std::ostringstream os;
    os << events[i];
    EXPECT_TRUE(os.str().starts_with(names[i])) << os.str();
  }
  std::ostringstream closed;
  closed << events.back();
  EXPECT_EQ(closed.str(), "Closed(reason=peer-bye, bye)");
  EXPECT_NE(SessionEvent(E::Video{{1}, 1, true}), SessionEvent(E::ScreenVideo{{1}, 1, true}));
  EXPECT_NE(SessionEvent(E::Present{true, false}), SessionEvent(E::Present{false, false}));
  EXPECT_TRUE(events[1].is<E::Live>());
  ASSERT_NE(events.back().as<E::Closed>(), nullptr);
  EXPECT_EQ(events.back().as<E::Closed>()->detail, "bye");
}

TEST(Output, VariantsInOrder) {
  using types::Output;
  const types::Datagram d{
      {1, 2}, types::SocketAddress::v4({192, 0, 2, 1}, 5000), types::SocketAddress::v4({10, 0, 0, 2}, 40000)};
  const Output outs[] = {signal::Signal::offer("v=0"), types::Transmit{d}, SessionEvent(SessionEvent::Live{}),
                         types::Timeout{5'000'000}};
  for (size_t i = 0; i < std::size(outs); ++i) EXPECT_EQ(outs[i].index(), i);
  EXPECT_EQ(std::get<types::Transmit>(outs[1]).datagram, d);
}

TEST(SocketAddress, Text) {
  EXPECT_EQ(types::SocketAddress::v4({192, 0, 2, 1}, 5000).to_string(), "192.0.2.1:5000");
  EXPECT_EQ(types::SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443).to_string(),
            "[2001:db8::1]:443");
  EXPECT_NE(types::SocketAddress::v4({127, 0, 0, 1}, 1), types::SocketAddress::v4({127, 0, 0, 1}, 2));
}

}  // namespace
}  // namespace talpontiq::session
