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

#include "base/http_reply.h"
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

// The raw reply reader lives in base/, shared with the sockets below the helper.
using tal::base::HTTPHead;
using tal::base::HTTPReply;
using tal::base::parseHTTPHead;
using tal::base::parseHTTPReply;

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
