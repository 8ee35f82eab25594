#include "pontiq/core/rules.h"

#include <gtest/gtest.h>

namespace pontiq::core {
namespace {

using C = RoomErrorCode;

TEST(ErrorCode, ByStatusAndOp) {
  struct Case {
    uint32_t status;
    RoomOp op;
    C code;
  };
  const Case cases[] = {
      {5, RoomOp::link, C::codeInvalid},        {5, RoomOp::accept, C::noOffer},
      {5, RoomOp::decline, C::noOffer},         {5, RoomOp::profile, C::badRequest},
      {5, RoomOp::present, C::badRequest},      {5, RoomOp::host, C::badRequest},
      {5, RoomOp::control, C::badRequest},      {5, RoomOp::leave, C::internal},
      {5, RoomOp::browse, C::internal},         {5, RoomOp::audio, C::internal},
      {1, RoomOp::link, C::badRequest},         {4, RoomOp::accept, C::unreachable},
      {6, RoomOp::host, C::protocol},           {0, RoomOp::link, C::internal},
      {2, RoomOp::link, C::internal},           {3, RoomOp::link, C::internal},
      {7, RoomOp::link, C::internal},           {9, RoomOp::link, C::internal},
      {0xFFFFFFFF, RoomOp::leave, C::internal},
  };
  for (const auto& c : cases) EXPECT_EQ(errorCode(c.status, c.op), c.code) << c.status << " " << c.op;
  for (uint32_t s = 0; s < 12; ++s) EXPECT_EQ(errorCode(s, RoomOp::layout), C::unreachable);
  for (RoomOp op : allCases<RoomOp>()) {
    if (op != RoomOp::layout) {
      EXPECT_EQ(errorCode(8, op), C::untrusted);
    }
  }
}

TEST(CloseReason, FromSlugAndLibraryText) {
  EXPECT_EQ(closeReason(std::nullopt), RoomCloseReason::transportClosed);
  EXPECT_EQ(closeReason("left"), RoomCloseReason::transportClosed);
  EXPECT_EQ(closeReason("peer-bye"), RoomCloseReason::peerBye);
  EXPECT_EQ(closeReason("PEER-BYE"), RoomCloseReason::transportClosed);
  EXPECT_EQ(closeReason("hold-ended"), RoomCloseReason::holdEnded);
  const auto fromText = [](std::optional<std::string> t) { return closeReason(closeSlugFromLibraryText(t)); };
  EXPECT_EQ(fromText("reason=superseded"), RoomCloseReason::superseded);
  EXPECT_EQ(fromText("reason=hello-rejected code=busy"), RoomCloseReason::helloRejected);
  EXPECT_EQ(fromText("dtls-timeout"), RoomCloseReason::dtlsTimeout);
  EXPECT_EQ(fromText("reason=left"), RoomCloseReason::transportClosed);
  EXPECT_EQ(fromText("reason="), RoomCloseReason::transportClosed);
  EXPECT_EQ(fromText(std::nullopt), RoomCloseReason::transportClosed);
}

TEST(RoomStateFields, FromLibraryNumbers) {
  struct Case {
    uint32_t r, c, f;
    RoomStateFields want;
  };
  const auto known = [](RoomRec rec, std::optional<int64_t> cd, RoomMic m, RoomAudioHealth a, RoomScreen s) {
    return RoomStateFields{rec, cd, m, a, s};
  };
  const Case cases[] = {
      {2, 90, 0, known(RoomRec::countdown, 60, RoomMic::live, RoomAudioHealth::ok, RoomScreen::off)},
      {2, 59, 0, known(RoomRec::countdown, 59, RoomMic::live, RoomAudioHealth::ok, RoomScreen::off)},
      {2, 0xFFFFFFFF, 0, known(RoomRec::countdown, 60, RoomMic::live, RoomAudioHealth::ok, RoomScreen::off)},
      {3, 30, 0, known(RoomRec::on, std::nullopt, RoomMic::live, RoomAudioHealth::ok, RoomScreen::off)},
      {1, 0, 12, known(RoomRec::off, std::nullopt, RoomMic::live, RoomAudioHealth::ok, RoomScreen::onTV)},
      {1, 0, 8, known(RoomRec::off, std::nullopt, RoomMic::live, RoomAudioHealth::ok, RoomScreen::noTV)},
      {4, 0, 3, known(RoomRec::paused, std::nullopt, RoomMic::muted, RoomAudioHealth::lost, RoomScreen::off)},
      {5, 0, 0xF0, known(RoomRec::notSaving, std::nullopt, RoomMic::live, RoomAudioHealth::ok, RoomScreen::off)},
      {0, 5, 15, RoomStateFields{}},
      {6, 5, 15, RoomStateFields{}},
  };
  for (const auto& c : cases) EXPECT_EQ(roomStateFields(c.r, c.c, c.f), c.want) << c.r << "," << c.c << "," << c.f;
}

std::vector<uint8_t> fromHex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(LowSSignature, FoldsTheHighHalf) {
  const auto r = std::vector<uint8_t>(32, 0x11);
  const auto sig = [&](const std::string& sHex) {
    auto v = r;
    const auto s = fromHex(sHex);
    v.insert(v.end(), s.begin(), s.end());
    return v;
  };
  const std::string half = "7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A8";
  const std::string halfPlus1 = "7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A9";
  // n - (half + 1) = half, since n = 2 * half + 1.
  EXPECT_EQ(lowSSignature(sig(half)), sig(half));
  EXPECT_EQ(lowSSignature(sig(halfPlus1)), sig(half));
  const std::string nMinus1 = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550";
  EXPECT_EQ(lowSSignature(sig(nMinus1)), sig(std::string(62, '0') + "01"));
  const auto once = lowSSignature(sig(nMinus1));
  EXPECT_EQ(lowSSignature(once), once);
  for (size_t n : {0u, 63u, 65u}) {
    const std::vector<uint8_t> odd(n, 0xFF);
    EXPECT_EQ(lowSSignature(odd), odd);
  }
}

TEST(CheckDisplayName, Table) {
  using V = DisplayNameVerdict;
  using R = DisplayNameReason;
  struct Case {
    std::string in;
    V want;
  };
  const Case cases[] = {
      {"  Ann  ", V::ok("Ann")},
      {"  \xC2\xA0 ", V::rejected(R::empty)},
      {"", V::rejected(R::empty)},
      {"A\tB", V::rejected(R::control)},
      {"A\xE2\x80\x8D"
       "B",
       V::rejected(R::invisible)},
      {"Ann\xEF\xBB\xBF", V::ok("Ann")},
      {std::string(33, 'a'), V::rejected(R::tooLong)},
      {std::string(32, 'a'), V::ok(std::string(32, 'a'))},
      {"Ann\xC2\x85", V::rejected(R::control)},
      {std::string(40, 'a') + "\x01", V::rejected(R::control)},
      {[] {
         std::string s;
         for (int i = 0; i < 11; ++i) s += "\xE2\x82\xAC";
         return s;
       }(),
       V::rejected(R::tooLong)},
      {"Ann\xE2\x81\xA6"
       "z",
       V::rejected(R::invisible)},
      {"\xE3\x80\x80"
       "Bo"
       "\xE2\x80\xA8",
       V::ok("Bo")},
  };
  for (const auto& c : cases) EXPECT_EQ(checkDisplayName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pontiq::core
