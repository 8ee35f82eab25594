#include "pontiq/core/box_info.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <ostream>

#include "base/base64.h"
#include "pontiq/core/json.h"
#include "pontiq/core/unicode.h"
#include "base/http_reply.h"

namespace pontiq::core {

using tal::base::decimalInteger;

namespace {

constexpr size_t kMaxTextUnits = 200;

std::optional<BoxInfo> readInfoBody(ByteView body) {
  const auto json = parseJson(textOf(body));
  if (!json || !json->isObject()) return std::nullopt;
  const auto* boxID = json->find("box_id");
  const auto* roomName = json->find("room_name");
  if (!boxID || !boxID->isString() || !roomName || !roomName->isString()) return std::nullopt;
  BoxInfo info;
  info.boxID = *boxID->asString();
  if (info.boxID.empty() || utf16Length(info.boxID) > kMaxTextUnits) return std::nullopt;
  info.roomName = truncateUTF16(trimSpacesTabsAndNewlines(*roomName->asString()), kMaxTextUnits);
  if (info.roomName.empty()) return std::nullopt;
  if (const auto* presence = json->find("presence"); presence && presence->isString()) {
    info.presence = fromWord<BoxPresence>(*presence->asString());
  }
  info.autoLink = jsonBool(json->find("auto_link")).value_or(false);
  info.roles = jsonBool(json->find("roles")).value_or(false);
  return info;
}

bool isHexDigitCharacter(std::string_view ch) {
  const std::u32string s = decodeUTF8(ch);
  if (s.size() != 1) return false;
  const char32_t c = s[0];
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F') ||
         (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const BoxInfoResult& r) {
  if (r.info) return os << "ok(" << r.info->boxID << ", " << r.info->roomName << ")";
  os << "failed(" << r.code;
  if (r.retryAfter) os << ", retry " << *r.retryAfter;
  return os << ")";
}

BoxInfoResult parseBoxInfoResponse(int64_t status, ByteView body, const std::optional<std::string>& retryAfter) {
  if (status == 200) {
    if (auto info = readInfoBody(body)) return BoxInfoResult::ok(std::move(*info));
    return BoxInfoResult::failed(RoomErrorCode::protocol);
  }
  if (status == 403) {
    const std::string head = lowercased(repairUTF8(textOf(body.first(std::min<size_t>(body.size(), 256)))));
    return BoxInfoResult::failed(head.find("local mode only") != std::string::npos ? RoomErrorCode::localModeOnly
                                                                                   : RoomErrorCode::hostGuard);
  }
  if (status == 429) {
    std::optional<int64_t> retry;
    if (retryAfter) retry = decimalInteger(trimSpacesAndTabs(*retryAfter));
    return BoxInfoResult::failed(RoomErrorCode::rateLimited, retry);
  }
  if (status >= 500 && status <= 599) return BoxInfoResult::failed(RoomErrorCode::internal);
  return BoxInfoResult::failed(RoomErrorCode::protocol);
}

bool BoundedBody::append(ByteView chunk) {
  if (!overflowed_ &&
      static_cast<uint64_t>(data_.size()) + chunk.size() <= static_cast<uint64_t>(std::max<int64_t>(limit_, 0))) {
    data_.insert(data_.end(), chunk.begin(), chunk.end());
    return true;
  }
  overflowed_ = true;
  data_.clear();
  data_.shrink_to_fit();
  return false;
}

std::optional<std::string> authorityFingerprint(ByteView infoBody) {
  const auto json = parseJson(textOf(infoBody));
  if (!json || !json->isObject()) return std::nullopt;
  const auto* authority = json->find("authority");
  if (!authority || !authority->isObject()) return std::nullopt;
  const auto* key = authority->find("public_key");
  if (!key || !key->isString()) return std::nullopt;
  std::string text = *key->asString();
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  for (char& c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!plain) {
      return std::nullopt;
    }
  }
  text.append((4 - text.size() % 4) % 4, '=');
  const auto decoded = tal::base::decodeBase64(text);
  if (!decoded || decoded->size() != 32) return std::nullopt;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(decoded->data(), decoded->size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string scrubDetail(std::string_view text) {
  std::string out;
  std::string run;
  size_t digits = 0;
  const auto endRun = [&] {
    size_t keep = run.size();
    while (keep > 0 && (run[keep - 1] == ' ' || run[keep - 1] == ':')) --keep;
    if (digits < 16) {
      out.append(run, 0, keep);
    } else {
      out += "\u2026";
    }
    out.append(run, keep);
    run.clear();
    digits = 0;
  };
  const std::string valid = repairUTF8(text);
  for (const std::string_view ch : splitCharacters(valid)) {
    if (isHexDigitCharacter(ch)) {
      run += ch;
      ++digits;
    } else if ((ch == " " || ch == ":") && !run.empty()) {
      run += ch;
    } else {
      endRun();
      out += ch;
    }
  }
  endRun();
  return truncateUTF16(out, kMaxTextUnits);
}

}  // namespace pontiq::core
