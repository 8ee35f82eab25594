#include "pontiq/core/rules.h"

#include <array>

#include "pontiq/core/unicode.h"

namespace pontiq::core {

RoomErrorCode errorCode(uint32_t forStatus, RoomOp op) {
  if (op == RoomOp::layout) return RoomErrorCode::unreachable;
  switch (forStatus) {
    case 1:
      return RoomErrorCode::badRequest;
    case 4:
      return RoomErrorCode::unreachable;
    case 6:
      return RoomErrorCode::protocol;
    case 8:
      return RoomErrorCode::untrusted;
    case 5:
      switch (op) {
        case RoomOp::link:
          return RoomErrorCode::codeInvalid;
        case RoomOp::profile:
        case RoomOp::present:
        case RoomOp::host:
        case RoomOp::control:
          return RoomErrorCode::badRequest;
        case RoomOp::accept:
        case RoomOp::decline:
          return RoomErrorCode::noOffer;
        case RoomOp::browse:
        case RoomOp::leave:
        case RoomOp::audio:
        case RoomOp::layout:
          return RoomErrorCode::internal;
      }
      return RoomErrorCode::internal;
    default:
      return RoomErrorCode::internal;
  }
}

RoomCloseReason closeReason(const std::optional<std::string>& fromSlug) {
  if (!fromSlug) return RoomCloseReason::transportClosed;
  const auto r = fromWord<RoomCloseReason>(*fromSlug);
  // "left" reaches the parent only when the parent itself asked to leave.
  if (!r || *r == RoomCloseReason::left) return RoomCloseReason::transportClosed;
  return *r;
}

std::optional<std::string> closeSlugFromLibraryText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  constexpr std::string_view prefix = "reason=";
  if (t.starts_with(prefix)) t.remove_prefix(prefix.size());
  const auto blank = t.find(' ');
  if (blank != std::string_view::npos) t = t.substr(0, blank);
  return std::string(t);
}

RoomStateFields roomStateFields(uint32_t recording, uint32_t countdownS, uint32_t flags) {
  RoomStateFields f;
  if (recording == 0 || recording > 5) return f;
  f.rec = static_cast<RoomRec>(recording);  // 1 off … 5 not-saving, in declaration order
  if (f.rec == RoomRec::countdown) f.countdownS = countdownS < 60 ? countdownS : 60;
  f.mic = (flags & 1u) ? RoomMic::muted : RoomMic::live;
  f.audio = (flags & 2u) ? RoomAudioHealth::lost : RoomAudioHealth::ok;
  f.screen = (flags & 4u) ? RoomScreen::onTV : (flags & 8u) ? RoomScreen::noTV : RoomScreen::off;
  return f;
}

namespace {
constexpr std::array<uint8_t, 32> kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                            0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
constexpr std::array<uint8_t, 32> kHalfOrder = {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B,
                                                0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

bool isTrimmedByECMAScript(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool isInvisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}
}  // namespace

std::vector<uint8_t> lowSSignature(const std::vector<uint8_t>& b) {
  if (b.size() != 64) return b;
  bool greater = false;
  for (size_t i = 0; i < 32; ++i) {
    if (b[32 + i] != kHalfOrder[i]) {
      greater = b[32 + i] > kHalfOrder[i];
      break;
    }
  }
  if (!greater) return b;
  std::vector<uint8_t> out(b.begin(), b.begin() + 32);
  out.resize(64);
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = static_cast<int>(kOrder[static_cast<size_t>(i)]) - b[32 + static_cast<size_t>(i)] - borrow;
    borrow = d < 0 ? 1 : 0;
    out[32 + static_cast<size_t>(i)] = static_cast<uint8_t>(d & 0xFF);
  }
  return out;
}

DisplayNameVerdict checkDisplayName(std::string_view name) {
  const std::u32string s = decodeUTF8(name);
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isTrimmedByECMAScript(s[b])) ++b;
  while (e > b && isTrimmedByECMAScript(s[e - 1])) --e;
  const std::u32string_view trimmed = std::u32string_view(s).substr(b, e - b);
  if (trimmed.empty()) return DisplayNameVerdict::rejected(DisplayNameReason::empty);
  for (char32_t c : trimmed) {
    if (isControl(c)) return DisplayNameVerdict::rejected(DisplayNameReason::control);
  }
  for (char32_t c : trimmed) {
    if (isInvisible(c)) return DisplayNameVerdict::rejected(DisplayNameReason::invisible);
  }
  std::string out = encodeUTF8(trimmed);
  if (out.size() > 32) return DisplayNameVerdict::rejected(DisplayNameReason::tooLong);
  return DisplayNameVerdict::ok(std::move(out));
}

}  // namespace pontiq::core
