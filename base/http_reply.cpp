#include "base/http_reply.h"

#include <algorithm>
#include <charconv>

#include "base/unicode.h"

namespace tal::base {

namespace {

std::string_view textOf(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<uint64_t> hexSize(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<uint8_t>> dechunk(ByteView rest) {
  std::vector<uint8_t> out;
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

}  // namespace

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

}  // namespace tal::base
