#include "pontiq/core/box_info.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <ostream>

#include "base/base64.h"
#include "pontiq/core/json.h"
#include "pontiq/core/unicode.h"

namespace pontiq::core {

namespace {

constexpr size_t kMaxTextUnits = 200;

// A base-10 integer with an optional sign, nothing else, within the signed 64-bit range.
std::optional<int64_t> decimalInteger(std::string_view s) {
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);  // from_chars takes only a minus
  const std::string_view digits = !plus && s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> hexSize(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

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

std::optional<Bytes> dechunk(ByteView rest) {
  Bytes out;
  size_t p = 0;
  for (;;) {
    const std::string_view r = textOf(rest);
    const size_t eol = r.find("\r\n", p);
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string line = repairUTF8(r.substr(p, eol - p));
    std::string_view sizeText;
    for (size_t start = 0; start <= line.size();) {
      const size_t semi = std::min(line.find(';', start), line.size());
      if (semi > start) {
        sizeText = std::string_view(line).substr(start, semi - start);
        break;
      }
      start = semi + 1;
    }
    const std::string trimmed = trimSpacesAndTabs(sizeText);
    const auto size = hexSize(trimmed);
    if (!size) return std::nullopt;
    if (*size == 0) return out;
    const size_t dataStart = eol + 2;
    if (rest.size() - dataStart < *size + 2) return std::nullopt;
    const size_t dataEnd = dataStart + static_cast<size_t>(*size);
    if (rest[dataEnd] != '\r' || rest[dataEnd + 1] != '\n') return std::nullopt;
    out.insert(out.end(), rest.begin() + static_cast<std::ptrdiff_t>(dataStart),
               rest.begin() + static_cast<std::ptrdiff_t>(dataEnd));
    p = dataEnd + 2;
  }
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

std::optional<HTTPHead> parseHTTPHead(ByteView raw) {
  const std::string_view text = textOf(raw);
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string head = repairUTF8(text.substr(0, end));
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t eol = head.find("\r\n", start);
    lines.push_back(std::string_view(head).substr(start, eol == std::string::npos ? std::string::npos : eol - start));
    if (eol == std::string::npos) break;
    start = eol + 2;
  }
  // Status line: at most three pieces split at spaces, runs of spaces counting as one.
  std::vector<std::string_view> pieces;
  std::string_view line = lines.front();
  while (pieces.size() < 2) {
    const size_t b = line.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    line.remove_prefix(b);
    const size_t e = line.find(' ');
    pieces.push_back(line.substr(0, e));
    line = e == std::string_view::npos ? std::string_view{} : line.substr(e);
  }
  if (pieces.size() < 2 || !pieces[0].starts_with("HTTP/1.") || pieces[1].size() != 3) return std::nullopt;
  const auto status = decimalInteger(pieces[1]);
  if (!status) return std::nullopt;
  HTTPHead out;
  out.status = *status;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.headers[lowercased(trimSpacesAndTabs(lines[i].substr(0, colon)))] =
        trimSpacesAndTabs(lines[i].substr(colon + 1));
  }
  out.bodyOffset = end + 4;
  return out;
}

std::optional<HTTPReply> parseHTTPReply(ByteView raw) {
  auto head = parseHTTPHead(raw);
  if (!head) return std::nullopt;
  const ByteView rest = raw.subspan(head->bodyOffset);
  HTTPReply reply{head->status, std::move(head->headers), {}};
  if (const auto te = reply.headers.find("transfer-encoding");
      te != reply.headers.end() && lowercased(te->second).find("chunked") != std::string::npos) {
    auto body = dechunk(rest);
    if (!body) return std::nullopt;
    reply.body = std::move(*body);
  } else if (const auto cl = reply.headers.find("content-length"); cl != reply.headers.end()) {
    const auto length = decimalInteger(cl->second);
    if (!length || *length < 0 || static_cast<uint64_t>(*length) > rest.size()) return std::nullopt;
    reply.body.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*length));
  } else {
    reply.body.assign(rest.begin(), rest.end());
  }
  return reply;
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
