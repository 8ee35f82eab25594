#include "pontiq/core/events.h"

#include <gtest/gtest.h>

#include "pontiq/core/frames.h"

namespace pontiq::core {
namespace {

std::string encode(const RoomEvent& e) {
  return encodeDeterministicJSON(jsonObject(e));
}

TEST(RoomEventJSON, EveryEventExactly) {
  struct Case {
    RoomEvent event;
    std::string json;
  };
  const std::string s300(300, 'x');
  // 199 units, then a scalar outside the BMP that would straddle unit 200.
  const std::string surrogateCut = std::string(199, 'a') + "\xF0\x9F\x98\x80" + "tail";
  const Case cases[] = {
      {events::Hello{0, false, false, false, false, false},
       R"({"abi_version":0,"cable":false,"companions":false,"hosting":false,"layouts":false,"secure_enclave":false,"type":"room_hello","version":1})"},
      {events::Hello{2, true, true, false, true, false},
       R"({"abi_version":2,"cable":true,"companions":true,"hosting":false,"layouts":false,"secure_enclave":true,"type":"room_hello","version":1})"},
      {events::Found{"box-1", "Studio \"A\"", true, false, true},
       R"({"auto_link":true,"box_id":"box-1","cable":false,"https":true,"room":"Studio \"A\"","type":"room_found"})"},
      {events::Lost{"b"}, R"({"box_id":"b","type":"room_lost"})"},
      {events::BrowseStateChanged{BrowseState::denied}, R"({"state":"denied","type":"room_browse_state"})"},
      {events::LinkProgress{LinkStep::connecting}, R"({"step":"connecting","type":"room_link_progress"})"},
      {events::Linked{"b", "Room", RoomRole::companion, {}, "fp", false},
       R"({"box_id":"b","fingerprint":"fp","role":"companion","roles":false,"room_name":"Room","scopes":[],"type":"room_linked"})"},
      {events::Linked{
           "b", "Room", RoomRole::owner, {RoomScope::mic, RoomScope::screenToTV, RoomScope::mic}, "fp", true},
       R"({"box_id":"b","fingerprint":"fp","role":"owner","roles":true,"room_name":"Room","scopes":["mic","screen-to-tv","mic"],"type":"room_linked"})"},
      {events::State{RoomStateFields{}},
       R"({"audio":null,"mic":null,"rec":"unknown","screen":null,"type":"room_state"})"},
      {events::State{roomStateFields(2, 90, 5)},
       R"({"audio":"ok","countdown_s":60,"mic":"muted","rec":"countdown","screen":"on-tv","type":"room_state"})"},
      {events::Offered{18'446'744'073'709'551'615ull, -3},
       R"({"expires_in_s":-3,"offer":18446744073709551615,"type":"room_offered"})"},
      {events::OfferWithdrawn{7}, R"({"offer":7,"type":"room_offer_withdrawn"})"},
      {events::PresentState{PresentStateWire::replaced}, R"({"state":"replaced","type":"room_present_state"})"},
      {events::Audio{true, false, true},
       R"({"marker":true,"mic_muted":true,"speaker_muted":false,"type":"room_audio"})"},
      {events::AudioBridge{RoomAudioBridgeStatus{RoomAudioBridgeState::room, true, false, true}},
       R"({"mic_in_use":true,"speaker_in_use":false,"state":"room","tap":true,"type":"room_audio_bridge"})"},
      {events::Closed{RoomCloseReason::holdEnded, std::nullopt}, R"({"reason":"hold-ended","type":"room_closed"})"},
      {events::Closed{RoomCloseReason::peerBye, ""}, R"({"detail":"","reason":"peer-bye","type":"room_closed"})"},
      {events::Closed{RoomCloseReason::cable, s300},
       R"({"detail":")" + std::string(200, 'x') + R"(","reason":"cable","type":"room_closed"})"},
      {events::Closed{RoomCloseReason::left, surrogateCut},
       R"({"detail":")" + std::string(199, 'a') + R"(","reason":"left","type":"room_closed"})"},
      {events::Closed{RoomCloseReason::left, "a/b\n\t\x01"},
       R"({"detail":"a/b\n\t\u0001","reason":"left","type":"room_closed"})"},
      {events::Error{RoomOp::link, RoomErrorCode::codeInvalid, std::nullopt},
       R"({"code":"code-invalid","op":"link","type":"room_error"})"},
      {events::Error{RoomOp::host, RoomErrorCode::rateLimited, -5},
       R"({"code":"rate-limited","op":"host","retry_after":0,"type":"room_error"})"},
      {events::Error{RoomOp::host, RoomErrorCode::rateLimited, 7200},
       R"({"code":"rate-limited","op":"host","retry_after":3600,"type":"room_error"})"},
      {events::Error{RoomOp::host, RoomErrorCode::rateLimited, 30},
       R"({"code":"rate-limited","op":"host","retry_after":30,"type":"room_error"})"},
      {events::Host{HostStateFields{}}, R"({"mode":"team","state":"unavailable","type":"room_host"})"},
      {events::Host{HostStateFields{HostState::signedIn, HostMode::team, "AB-12", "https://v", 60, "u1",
                                    std::optional<std::string>(), std::vector<HostTeam>{}, "why"}},
       R"({"expires_in_s":60,"mode":"team","reason":"why","state":"signed-in","team_id":null,"teams":[],"type":"room_host","user_code":"AB-12","user_id":"u1","verification_uri":"https://v"})"},
      {events::Host{HostStateFields{HostState::none, HostMode::shared, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::optional<std::string>("t9"), std::nullopt, std::nullopt}},
       R"({"mode":"shared","state":"none","team_id":"t9","type":"room_host"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.event), c.json);
}

TEST(RoomEventJSON, KeyCountsPerType) {
  EXPECT_EQ(jsonObject(events::Hello{}).size(), 8u);
  EXPECT_EQ(jsonObject(events::Found{}).size(), 6u);
  EXPECT_EQ(jsonObject(events::Linked{}).size(), 7u);
  EXPECT_EQ(jsonObject(events::AudioBridge{}).size(), 5u);
  HostStateFields full{HostState::pending,
                       HostMode::team,
                       "A",
                       "u",
                       1,
                       "id",
                       std::optional<std::string>("t"),
                       std::vector<HostTeam>{},
                       "r"};
  EXPECT_EQ(jsonObject(events::Host{full}).size(), 10u);
}

}  // namespace
}  // namespace pontiq::core
