#include "protocol/core/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "protocol/core/testing/test_util.h"

namespace talpontiq::core::messages {
namespace {

using testing::hex;
using testing::raw_map;
using testing::text_hex;
using testing::unhex;

TEST(MessageBytesTest, ExamplesFromTheWire) {
  EXPECT_EQ(hex(Leave{}.encode()), "a2617601656c65617665f5");
  EXPECT_EQ(hex(OfferRoom{7, 120}.encode()), "a3617601656f66666572076c657870697265735f696e5f731878");
  const RoomState rs{RecState::Countdown, MicState::Live, AudioState::Ok, ScreenState::OnTv, 5};
  const auto rsb = rs.encode();
  EXPECT_EQ(rsb.size(), 62u);
  EXPECT_EQ(hex(rsb),
            "a6617601636d6963646c69766563726563696"
            "36f756e74646f776e65617564696f626f6b6673637265656e656f6e2d74766b636f756e74646f776e5f7305");
  EXPECT_EQ(RoomState::decode(rsb).value(), rs);
  const PtzRequest hold{PtzOp::Hold, PtzAxes{-1000, 0, 250}, std::nullopt};
  EXPECT_EQ(hex(hold.encode()), "a56176016370616e3903e76370747a64686f6c646474696c7400647a6f6f6d18fa");
  const auto present = unhex(
      "a3617601667265617"
      "36f6e687265706c61636564677072657365"
      "6e74f4");
  EXPECT_EQ(Present::decode(present).value(), (Present{false, PresentReason::Replaced}));
  EXPECT_EQ((Present{false, PresentReason::Replaced}.encode()), present);
}

// Every message: encode, strict decode, equal; and the bytes come back unchanged.
TEST(MessageRoundTripTest, EveryMessage) {
  auto check = [](const auto& m) {
    using M = std::decay_t<decltype(m)>;
    const auto bytes = m.encode();
    auto back = M::decode(bytes);
    ASSERT_TRUE(back) << hex(bytes);
    EXPECT_EQ(*back, m);
    EXPECT_EQ(back->encode(), bytes);
  };
  check(Renew{{0xd2, 0x84}});
  check(Renew{{}});
  for (uint8_t i = 0; i < ByeReason::kWords.size(); ++i) check(Bye{static_cast<ByeReason::Value>(i)});
  for (uint8_t i = 0; i < ErrorCode::kWords.size(); ++i) {
    check(ErrorMessage{static_cast<ErrorCode::Value>(i), std::nullopt});
    check(ErrorMessage{static_cast<ErrorCode::Value>(i), 18446744073709551615ULL});
  }
  check(RoomState{RecState::Off, MicState::Muted, AudioState::Lost, ScreenState::NoTv, std::nullopt});
  check(RoomState{RecState::Countdown, MicState::Live, AudioState::Ok, ScreenState::Off, 0});
  check(RoomState{RecState::Countdown, MicState::Live, AudioState::Ok, ScreenState::Off, 60});
  check(RoomState{RecState::NotSaving, MicState::Live, AudioState::Ok, ScreenState::OnTv, std::nullopt});
  check(PtzRequest{PtzOp::Hold, PtzAxes{1000, -1000, 0}, std::nullopt});
  check(PtzRequest{PtzOp::Stop, std::nullopt, std::nullopt});
  check(PtzRequest{PtzOp::PrivacyOff, std::nullopt, std::nullopt});
  check(PtzRequest{PtzOp::Preset, std::nullopt, std::string(160, 'p')});
  check(PtzState{{}, {}, false, false});
  check(PtzState{{PtzCap::Move, PtzCap::Zoom, PtzCap::Presets, PtzCap::Privacy, PtzCap::Home},
                 std::vector<std::string>(12, "door"),
                 true,
                 true});
  check(Profile::named("Ana"));
  check(Profile{});
  check(Profile::named(""));
  check(Present{true, std::nullopt});
  check(Present{false, std::nullopt});
  check(Present{false, PresentReason::Replaced});
  check(Leave{});
  check(ShowTvPicture{});
  check(CameraUse{true});
  check(CameraUse{false});
  check(OfferRoom{18446744073709551615ULL, 0});
  check(OfferWithdrawn{42});
}

struct Refusal {
  const char* name;
  std::vector<uint8_t> bytes;
  std::function<bool(const std::vector<uint8_t>&)> decodes;
};

template <class M>
std::function<bool(const std::vector<uint8_t>&)> by() {
  return [](const std::vector<uint8_t>& b) { return M::decode(b).has_value(); };
}

TEST(MessageRefusalTest, Table) {
  const auto T = [](std::string_view s) { return text_hex(s); };
  const std::string countdown = T("countdown");
  auto room = [&](std::string rec, std::optional<std::string> countdown_s, std::string mic = "live") {
    std::vector<std::pair<std::string, std::string>> e = {
        {"v", "01"}, {"mic", T(mic)}, {"rec", T(rec)}, {"audio", T("ok")}, {"screen", T("on-tv")}};
    if (countdown_s) e.push_back({"countdown_s", *countdown_s});
    return raw_map(e);
  };
  auto ptz = [&](std::vector<std::pair<std::string, std::string>> e) {
    e.insert(e.begin(), {"v", "01"});
    return raw_map(e);
  };
  auto ptz_state = [&](std::string caps, std::string presets) {
    return raw_map({{"v", "01"}, {"caps", caps}, {"moving", "f4"}, {"presets", presets}, {"privacy", "f4"}});
  };
  std::string thirteen = "8d";
  for (int i = 0; i < 13; ++i) thirteen += T("p");
  std::string p161 = "78a1" + std::string(322, '6');
  std::string p160 = "78a0" + std::string(320, '6');

  const std::vector<Refusal> kCases = {
      {"countdown without countdown_s", room("countdown", std::nullopt), by<RoomState>()},
      {"countdown_s 61", room("countdown", "183d"), by<RoomState>()},
      {"rec on with countdown_s", room("on", "05"), by<RoomState>()},
      {"mic in capitals", room("off", std::nullopt, "LIVE"), by<RoomState>()},
      {"hold without axes", ptz({{"ptz", T("hold")}}), by<PtzRequest>()},
      {"hold with two axes", ptz({{"pan", "01"}, {"ptz", T("hold")}, {"tilt", "01"}}), by<PtzRequest>()},
      {"hold with preset", ptz({{"pan", "01"}, {"ptz", T("hold")}, {"tilt", "01"}, {"zoom", "01"}, {"preset", T("a")}}),
       by<PtzRequest>()},
      {"stop with an axis", ptz({{"pan", "01"}, {"ptz", T("stop")}, {"tilt", "01"}, {"zoom", "01"}}), by<PtzRequest>()},
      {"stop with preset", ptz({{"ptz", T("stop")}, {"preset", T("a")}}), by<PtzRequest>()},
      {"preset of 0 bytes", ptz({{"ptz", T("preset")}, {"preset", "60"}}), by<PtzRequest>()},
      {"preset of 161 bytes", ptz({{"ptz", T("preset")}, {"preset", p161}}), by<PtzRequest>()},
      {"axis of 1001", ptz({{"pan", "1903e9"}, {"ptz", T("hold")}, {"tilt", "01"}, {"zoom", "01"}}), by<PtzRequest>()},
      {"13 presets", ptz_state("80", thirteen), by<PtzState>()},
      {"preset of 0 bytes in state", ptz_state("80", "8160"), by<PtzState>()},
      {"preset of 161 bytes in state", ptz_state("80", "81" + p161), by<PtzState>()},
      {"caps out of order", ptz_state("82" + T("zoom") + T("move"), "80"), by<PtzState>()},
      {"caps repeated", ptz_state("82" + T("move") + T("move"), "80"), by<PtzState>()},
      {"present true with reason", raw_map({{"v", "01"}, {"reason", T("replaced")}, {"present", "f5"}}), by<Present>()},
      {"other reason", raw_map({{"v", "01"}, {"reason", T("moved")}, {"present", "f4"}}), by<Present>()},
      {"leave false", raw_map({{"v", "01"}, {"leave", "f4"}}), by<Leave>()},
      {"withdrawn false", raw_map({{"v", "01"}, {"offer", "01"}, {"withdrawn", "f4"}}), by<OfferWithdrawn>()},
      {"tv_picture hide", raw_map({{"v", "01"}, {"tv_picture", T("hide")}}), by<ShowTvPicture>()},
      {"tv_picture SHOW", raw_map({{"v", "01"}, {"tv_picture", T("SHOW")}}), by<ShowTvPicture>()},
      {"expires_in_s 121", raw_map({{"v", "01"}, {"offer", "07"}, {"expires_in_s", "1879"}}), by<OfferRoom>()},
      {"unknown error code", raw_map({{"v", "01"}, {"code", T("teapot")}}), by<ErrorMessage>()},
      {"retry_after -1", raw_map({{"v", "01"}, {"code", T("busy")}, {"retry_after", "20"}}), by<ErrorMessage>()},
      {"profile number", raw_map({{"v", "01"}, {"display_name", "01"}}), by<Profile>()},
      {"profile missing", raw_map({{"v", "01"}}), by<Profile>()},
      {"bye unknown word", raw_map({{"v", "01"}, {"reason", T("bored")}}), by<Bye>()},
      {"renew text grant", raw_map({{"v", "01"}, {"grant", T("g")}}), by<Renew>()},
      {"camera_in_use null", raw_map({{"v", "01"}, {"camera_in_use", "f6"}}), by<CameraUse>()},
      // Same message, other spellings.
      {"leave keys reordered", raw_map({{"leave", "f5"}, {"v", "01"}}), by<Leave>()},
      {"v non-minimal", raw_map({{"v", "1801"}, {"leave", "f5"}}), by<Leave>()},
      {"offer non-minimal", raw_map({{"v", "01"}, {"offer", "1807"}, {"expires_in_s", "1878"}}), by<OfferRoom>()},
      {"offer keys reordered", raw_map({{"v", "01"}, {"expires_in_s", "1878"}, {"offer", "07"}}), by<OfferRoom>()},
      {"text key non-minimal", unhex("a2 7801 76 01 65 6c65617665 f5"), by<Leave>()},
      {"float for integer", raw_map({{"v", "01"}, {"offer", "f94700"}, {"expires_in_s", "1878"}}), by<OfferRoom>()},
      {"extra key", raw_map({{"v", "01"}, {"leave", "f5"}, {"extra", "01"}}), by<Leave>()},
  };
  for (const auto& c : kCases) EXPECT_FALSE(c.decodes(c.bytes)) << c.name;

  // The edges that are read.
  EXPECT_TRUE(PtzRequest::decode(ptz({{"ptz", T("preset")}, {"preset", p160}})));
  EXPECT_TRUE(PtzState::decode(ptz_state("82" + T("move") + T("zoom"), "80")));
  EXPECT_TRUE(RoomState::decode(room("countdown", "00")));
  EXPECT_TRUE(RoomState::decode(room("countdown", "183c")));
  EXPECT_TRUE(OfferRoom::decode(raw_map({{"v", "01"}, {"offer", "07"}, {"expires_in_s", "1878"}})));
}

TEST(MessageDispatchTest, OneBufferOneDecoder) {
  const std::vector<std::vector<uint8_t>> all = {
      Renew{{1}}.encode(),
      Bye{ByeReason::Expired}.encode(),
      ErrorMessage{ErrorCode::Busy, 3}.encode(),
      RoomState{RecState::Off, MicState::Live, AudioState::Ok, ScreenState::Off, std::nullopt}.encode(),
      PtzRequest{PtzOp::Home, std::nullopt, std::nullopt}.encode(),
      PtzState{{}, {}, false, false}.encode(),
      Profile::named("x").encode(),
      Present{true, std::nullopt}.encode(),
      Leave{}.encode(),
      ShowTvPicture{}.encode(),
      CameraUse{true}.encode(),
      OfferRoom{1, 2}.encode(),
      OfferWithdrawn{1}.encode()};
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& b = all[i];
    const int accepted =
        Renew::decode(b).has_value() + Bye::decode(b).has_value() + ErrorMessage::decode(b).has_value() +
        RoomState::decode(b).has_value() + PtzRequest::decode(b).has_value() + PtzState::decode(b).has_value() +
        Profile::decode(b).has_value() + Present::decode(b).has_value() + Leave::decode(b).has_value() +
        ShowTvPicture::decode(b).has_value() + CameraUse::decode(b).has_value() + OfferRoom::decode(b).has_value() +
        OfferWithdrawn::decode(b).has_value();
    EXPECT_EQ(accepted, 1) << i;
  }
  const auto v2 = raw_map({{"v", "02"}, {"leave", "f5"}});
  EXPECT_EQ(Leave::decode(v2).error(), DecodeError::UnsupportedVersion);
  EXPECT_EQ(OfferRoom::decode(v2).error(), DecodeError::UnsupportedVersion);
  EXPECT_EQ(PtzState::decode(v2).error(), DecodeError::UnsupportedVersion);
  const auto unknown = raw_map({{"v", "01"}, {"hello", "f5"}});
  EXPECT_EQ(Leave::decode(unknown).error(), DecodeError::Malformed);
}

TEST(ProfileTest, ShownName) {
  EXPECT_EQ(Profile::decode(raw_map({{"v", "01"}, {"display_name", "f6"}})).value().display_name, std::nullopt);
  auto empty = Profile::decode(raw_map({{"v", "01"}, {"display_name", "60"}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shown_name(), std::nullopt);
  auto spaced = Profile::decode(raw_map({{"v", "01"}, {"display_name", text_hex(" Ana")}}));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->shown_name(), std::nullopt);
  EXPECT_EQ(Profile::named("Ana").shown_name(), "Ana");
}

TEST(DisplayNameTest, Rule) {
  const std::string three = "\xe2\x82\xac";  // U+20AC, 3 bytes
  std::string eleven3;
  for (int i = 0; i < 11; ++i) eleven3 += three;
  std::string ten3;
  for (int i = 0; i < 10; ++i) ten3 += three;
  struct Case {
    std::string name;
    bool valid;
  };
  const Case kCases[] = {
      {"", false},
      {std::string(33, 'a'), false},
      {eleven3, false},
      {" Ana", false},
      {"Ana ", false},
      {" ", false},
      {"An\ta", false},
      {"Ana\xe2\x80\x8d", false},  // ends in U+200D
      {"\xe3\x80\x80"
       "Ana",
       false},                 // starts with U+3000
      {"Ana\xc2\xa0", false},  // ends in U+00A0
      {"A\xc2\x85"
       "b",
       false},  // U+0085 inside
      {"A\x7f"
       "b",
       false},
      {"A\xe2\x80\xae"
       "b",
       false},  // U+202E
      {"A\xe2\x81\xa6"
       "b",
       false},  // U+2066
      {"\xef\xbb\xbf"
       "Ana",
       false},  // U+FEFF
      {"A\xff"
       "b",
       false},  // not UTF-8
      {std::string(32, 'a'), true},
      {ten3 + "ab", true},
      {"Ana Lima", true},
      {"Ana\xc2\xa0Lima", true},
      {"Ana\xe3\x80\x80Lima", true},
      {"A\xc2\xad"
       "b",
       true},  // soft hyphen is not on the list
  };
  for (const auto& c : kCases) EXPECT_EQ(display_name_is_valid(c.name), c.valid) << hex(c.name);
}

}  // namespace
}  // namespace talpontiq::core::messages
