#include "pontiq/core/commands.h"

#include <gtest/gtest.h>

namespace pontiq::core {
namespace {

using R = RoomScope;

CommandParse cmd(RoomCommand c) {
  return parse::Command{std::move(c)};
}
CommandParse ignored(std::string log) {
  return parse::Ignored{std::move(log)};
}
CommandParse rejected(RoomOp op, std::string log) {
  return parse::Rejected{op, RoomErrorCode::badRequest, std::move(log)};
}
CommandParse cmdRejected(RoomOp op, const std::string& cmd, const std::string& reason) {
  return rejected(op, "room_link.command_rejected cmd=" + cmd + " reason=" + reason);
}

TEST(ParseCommand, Table) {
  struct Case {
    std::string line;
    CommandParse want;
  };
  const std::string w40(40, 'w');
  const std::string w41(41, 'w');
  const Case cases[] = {
      // Lines that are not usable commands.
      {"5", ignored("room_link.command_ignored reason=malformed bytes=1")},
      {"[1,2]", ignored("room_link.command_ignored reason=malformed bytes=5")},
      {"not json", ignored("room_link.command_ignored reason=malformed bytes=8")},
      {"{\"cmd\":\"caf\xC3\xA9\"", ignored("room_link.command_ignored reason=malformed bytes=14")},
      {std::string("{\"cmd\":\"nope\"}\0garbage", 22), ignored("room_link.command_ignored reason=malformed bytes=22")},
      {std::string("{\"cmd\":\"room_leave\"}\0", 21), ignored("room_link.command_ignored reason=malformed bytes=21")},
      {"{}", ignored("room_link.command_ignored reason=no-cmd")},
      {R"({"cmd":5})", ignored("room_link.command_ignored reason=no-cmd")},
      {R"({"cmd":null})", ignored("room_link.command_ignored reason=no-cmd")},
      {R"({"verb":"room_leave"})", ignored("room_link.command_ignored reason=no-cmd")},
      {R"({"cmd":")" + w40 + "\"}", ignored("room_link.command_ignored reason=unknown cmd=" + w40)},
      {R"({"cmd":")" + w41 + "\"}", ignored("room_link.command_ignored reason=unknown cmd=?")},
      {R"({"cmd":"room leave"})", ignored("room_link.command_ignored reason=unknown cmd=?")},
      {R"({"cmd":"room-leave"})", ignored("room_link.command_ignored reason=unknown cmd=?")},
      {R"({"cmd":""})", ignored("room_link.command_ignored reason=unknown cmd=")},
      {R"({"cmd":"ROOM_LEAVE"})", ignored("room_link.command_ignored reason=unknown cmd=ROOM_LEAVE")},
      // Commands without fields; extra keys are not looked at.
      {R"({"cmd":"room_browse_start"})", cmd(commands::BrowseStart{})},
      {R"({"cmd":"room_browse_stop"})", cmd(commands::BrowseStop{})},
      {R"({"cmd":"room_leave","extra":[1]})", cmd(commands::Leave{})},
      {R"({"cmd":"room_restore_self"})", cmd(commands::RestoreSelf{})},
      {R"({"cmd":"room_host_start"})", cmd(commands::HostStart{})},
      {R"({"cmd":"room_host_cancel"})", cmd(commands::HostCancel{})},
      // room_chirp
      {R"({"cmd":"room_chirp","box_id":"b"})", cmd(commands::Chirp{"b"})},
      {R"({"cmd":"room_chirp","box_id":")" + std::string(201, 'b') + "\"}",
       ignored("room_link.command_ignored cmd=room_chirp reason=box_id")},
      {R"({"cmd":"room_chirp","box_id":""})", ignored("room_link.command_ignored cmd=room_chirp reason=box_id")},
      // room_profile
      {R"({"cmd":"room_profile","display_name":null})", cmd(commands::Profile{std::nullopt})},
      {R"({"cmd":"room_profile","display_name":"  Ann "})", cmd(commands::Profile{"Ann"})},
      {R"({"cmd":"room_profile","display_name":3})",
       rejected(RoomOp::profile, "room_link.profile_rejected reason=type")},
      {R"({"cmd":"room_profile"})", rejected(RoomOp::profile, "room_link.profile_rejected reason=missing")},
      {R"({"cmd":"room_profile","display_name":"  "})",
       rejected(RoomOp::profile, "room_link.profile_rejected reason=empty")},
      {R"({"cmd":"room_profile","display_name":")" + std::string(33, 'a') + "\"}",
       rejected(RoomOp::profile, "room_link.profile_rejected reason=too-long")},
      {R"({"cmd":"room_profile","display_name":"a\tb"})",
       rejected(RoomOp::profile, "room_link.profile_rejected reason=control")},
      {R"({"cmd":"room_profile","display_name":"a\u200db"})",
       rejected(RoomOp::profile, "room_link.profile_rejected reason=invisible")},
      // room_present
      {R"({"cmd":"room_present","on":true})", cmd(commands::Present{true})},
      {R"({"cmd":"room_present","on":1})", cmdRejected(RoomOp::present, "room_present", "on")},
      {R"({"cmd":"room_present","on":"true"})", cmdRejected(RoomOp::present, "room_present", "on")},
      {R"({"cmd":"room_present"})", cmdRejected(RoomOp::present, "room_present", "on")},
      // room_accept
      {R"({"cmd":"room_accept","offer":7.0,"scopes":["mic","speaker"]})",
       cmd(commands::Accept{7, {R::mic, R::speaker}})},
      {R"({"cmd":"room_accept","offer":7.5,"scopes":["mic"]})", cmdRejected(RoomOp::accept, "room_accept", "offer")},
      {R"({"cmd":"room_accept","offer":-1,"scopes":["mic"]})", cmdRejected(RoomOp::accept, "room_accept", "offer")},
      {R"({"cmd":"room_accept","offer":true,"scopes":["mic"]})", cmdRejected(RoomOp::accept, "room_accept", "offer")},
      {R"({"cmd":"room_accept","offer":"7","scopes":["mic"]})", cmdRejected(RoomOp::accept, "room_accept", "offer")},
      {R"({"cmd":"room_accept","offer":1e300,"scopes":["mic"]})", cmdRejected(RoomOp::accept, "room_accept", "offer")},
      {R"({"cmd":"room_accept","offer":7,"scopes":["speaker"]})", cmdRejected(RoomOp::accept, "room_accept", "scopes")},
      {R"({"cmd":"room_accept","offer":7,"scopes":[]})", cmdRejected(RoomOp::accept, "room_accept", "scopes")},
      {R"({"cmd":"room_accept","offer":7,"scopes":["mic","mic"]})",
       cmdRejected(RoomOp::accept, "room_accept", "scopes")},
      {R"({"cmd":"room_accept","offer":7,"scopes":["Mic"]})", cmdRejected(RoomOp::accept, "room_accept", "scopes")},
      {R"({"cmd":"room_accept","offer":7,"scopes":[2]})", cmdRejected(RoomOp::accept, "room_accept", "scopes")},
      // room_decline
      {R"({"cmd":"room_decline","offer":9007199254740991})", cmd(commands::Decline{9007199254740991ull})},
      {R"({"cmd":"room_decline","offer":9007199254740992})", cmdRejected(RoomOp::decline, "room_decline", "offer")},
      {R"({"cmd":"room_decline","offer":0})", cmd(commands::Decline{0})},
      // room_mute_self
      {R"({"cmd":"room_mute_self","exclude_pids":[]})", cmd(commands::MuteSelf{{}})},
      {R"({"cmd":"room_mute_self","exclude_pids":[3,1,3,2147483647]})", cmd(commands::MuteSelf{{3, 1, 3, 2147483647}})},
      {R"({"cmd":"room_mute_self","exclude_pids":[0]})", cmdRejected(RoomOp::audio, "room_mute_self", "exclude_pids")},
      {R"({"cmd":"room_mute_self","exclude_pids":[2147483648]})",
       cmdRejected(RoomOp::audio, "room_mute_self", "exclude_pids")},
      {R"({"cmd":"room_mute_self","exclude_pids":[1.5]})",
       cmdRejected(RoomOp::audio, "room_mute_self", "exclude_pids")},
      {R"({"cmd":"room_mute_self","exclude_pids":5})", cmdRejected(RoomOp::audio, "room_mute_self", "exclude_pids")},
      {R"({"cmd":"room_mute_self"})", cmdRejected(RoomOp::audio, "room_mute_self", "exclude_pids")},
      // room_audio
      {R"({"cmd":"room_audio","bridge":true,"route":"room","exclude_pids":[9]})",
       cmd(commands::RoomAudio{{true, RoomAudioRoute::room, {9}}})},
      {R"({"cmd":"room_audio","bridge":1,"route":"room","exclude_pids":[]})",
       cmdRejected(RoomOp::audio, "room_audio", "bridge")},
      {R"({"cmd":"room_audio","bridge":true,"route":"Room","exclude_pids":[]})",
       cmdRejected(RoomOp::audio, "room_audio", "route")},
      {R"({"cmd":"room_audio","bridge":true,"route":"laptop"})",
       cmdRejected(RoomOp::audio, "room_audio", "exclude_pids")},
      {R"({"cmd":"room_audio","route":5})", cmdRejected(RoomOp::audio, "room_audio", "bridge")},
      // room_control, room_layout, room_team
      {R"({"cmd":"room_control","action":"pause"})", cmd(commands::Control{RoomControlAction::pause})},
      {R"({"cmd":"room_control","action":"Pause"})", cmdRejected(RoomOp::control, "room_control", "action")},
      {R"({"cmd":"room_layout","layout":"screen-faces"})", cmd(commands::Layout{RoomLayout::screenFaces})},
      {R"({"cmd":"room_layout","layout":"screen_faces"})", cmdRejected(RoomOp::layout, "room_layout", "layout")},
      {R"({"cmd":"room_team","team_id":")" + std::string(200, 't') + "\"}", cmd(commands::Team{std::string(200, 't')})},
      {R"({"cmd":"room_team","team_id":")" + std::string(201, 't') + "\"}",
       cmdRejected(RoomOp::host, "room_team", "team_id")},
      {R"({"cmd":"room_team","team_id":""})", cmdRejected(RoomOp::host, "room_team", "team_id")},
      {R"({"cmd":"room_team","team_id":"a\tb"})", cmdRejected(RoomOp::host, "room_team", "team_id")},
      // _inject
      {R"({"cmd":"_inject","event":{"b":"x/y","a":[true,null,1.5]}})",
       cmd(commands::Inject{R"({"a":[true,null,1.5],"b":"x/y"})"})},
      {R"({"cmd":"_inject","event":[1]})", ignored("room_link.command_ignored reason=inject-without-event")},
      {R"({"cmd":"_inject"})", ignored("room_link.command_ignored reason=inject-without-event")},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCommand(c.line), c.want) << c.line;
}

TEST(ParseCommand, IllFormedBytesReadAsReplacementCharacters) {
  EXPECT_EQ(parseCommand("{\"cmd\":\"room_chirp\",\"box_id\":\"\xFF\"}"), cmd(commands::Chirp{"\xEF\xBF\xBD"}));
  // The count is of the line as text, after the repair.
  EXPECT_EQ(parseCommand("\xFF"), ignored("room_link.command_ignored reason=malformed bytes=3"));
}

TEST(ParseCommand, DeepNestingIsMalformedNotACrash) {
  const std::string deep =
      "{\"cmd\":\"_inject\",\"event\":{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}}";
  EXPECT_EQ(parseCommand(deep),
            ignored("room_link.command_ignored reason=malformed bytes=" + std::to_string(deep.size())));
}

TEST(Scopes, ReadersAndRules) {
  EXPECT_TRUE(isGrantableScopeSet({R::mic, R::speaker}));
  EXPECT_TRUE(isGrantableScopeSet({R::camera}));
  EXPECT_FALSE(isGrantableScopeSet({R::speaker}));
  EXPECT_FALSE(isGrantableScopeSet({}));
  EXPECT_EQ(parseScopes(nullptr), std::nullopt);
  EXPECT_TRUE(isTeamID("t"));
  EXPECT_FALSE(isTeamID("t\xC2\x85"));
}

}  // namespace
}  // namespace pontiq::core
