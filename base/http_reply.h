#pragma once
// A raw HTTP/1.x reply as it comes over a plain byte stream: its head (status and headers, names
// in lower case), and the whole reply with its body unchunked. Total: malformed or incomplete
// bytes give nothing. Shared by the sockets below the helper and the helper's own readers.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tal::base {

using ByteView = std::span<const uint8_t>;

struct HTTPReply {
  int64_t status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<uint8_t> body;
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

// A base-10 integer with an optional sign, nothing else, within the signed 64-bit range.
std::optional<int64_t> decimalInteger(std::string_view s);

}  // namespace tal::base
