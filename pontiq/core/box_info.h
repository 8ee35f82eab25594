#pragma once
// Readers of what a box answers over HTTP before any link: its info reply, a raw HTTP/1.x reply as
// it comes over a plain byte stream, a bounded body collector, the box's authority fingerprint
// from the same info body, and the cleaner for closing details shown to the parent. All are total.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pontiq/core/words.h"

namespace pontiq::core {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view textOf(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

enum class BoxPresence { cable, network };
template <>
struct Words<BoxPresence> {
  static constexpr auto list = std::to_array<std::string_view>({"cable", "network"});
};
inline std::ostream& operator<<(std::ostream& os, BoxPresence e) {
  return os << wordOf(e);
}

struct BoxInfo {
  std::string boxID;
  std::string roomName;
  bool roles = false;
  std::optional<BoxPresence> presence;
  bool autoLink = false;
  bool operator==(const BoxInfo&) const = default;
};

struct BoxInfoResult {
  std::optional<BoxInfo> info;  // ok
  RoomErrorCode code = RoomErrorCode::protocol;
  std::optional<int64_t> retryAfter;

  static BoxInfoResult ok(BoxInfo i) { return {std::move(i), RoomErrorCode::protocol, std::nullopt}; }
  static BoxInfoResult failed(RoomErrorCode c, std::optional<int64_t> retry = std::nullopt) {
    return {std::nullopt, c, retry};
  }
  bool isOK() const { return info.has_value(); }
  bool operator==(const BoxInfoResult& o) const {
    return info == o.info && (info || (code == o.code && retryAfter == o.retryAfter));
  }
};
std::ostream& operator<<(std::ostream& os, const BoxInfoResult& r);

BoxInfoResult parseBoxInfoResponse(int64_t status, ByteView body, const std::optional<std::string>& retryAfter);

struct HTTPReply {
  int64_t status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  Bytes body;
  bool operator==(const HTTPReply&) const = default;
};

// The status line and headers of a reply, and where its body starts: what a reader needs to decide
// how much more to read before the whole reply is there.
struct HTTPHead {
  int64_t status = 0;
  std::map<std::string, std::string> headers;
  size_t bodyOffset = 0;
};
std::optional<HTTPHead> parseHTTPHead(ByteView raw);

// Nothing when the bytes are not a complete, well-formed reply.
std::optional<HTTPReply> parseHTTPReply(ByteView raw);

class BoundedBody {
 public:
  explicit BoundedBody(int64_t limit) : limit_(limit) {}
  // True when the chunk was kept; past the limit everything is dropped for good.
  bool append(ByteView chunk);
  const Bytes& data() const { return data_; }
  int64_t limit() const { return limit_; }
  bool overflowed() const { return overflowed_; }
  bool operator==(const BoundedBody&) const = default;

 private:
  int64_t limit_;
  Bytes data_;
  bool overflowed_ = false;
};

// 32 lower-case hexadecimal characters, or nothing.
std::optional<std::string> authorityFingerprint(ByteView infoBody);

// Long hexadecimal runs replaced by "…", cut to 200 UTF-16 code units.
std::string scrubDetail(std::string_view text);

}  // namespace pontiq::core
