#pragma once
// One HTTP/1.1 exchange with a room box: a request out, the reply back under a byte bound. Over
// HTTPS the only trust test is the box's announced pin (SHA-256 of its leaf certificate); there is
// no trust store, no proxy and nothing is read from the environment.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net {

struct HttpRequest {
  std::string method = "GET";
  // "https://host:port" or "http://host:port"; the path is appended to it as text.
  std::string baseURL;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // 64 lower-case hexadecimal characters; an HTTPS server is accepted only when its leaf matches.
  std::optional<std::string> certSHA256;
  // The whole exchange, connection set-up included, ends by then.
  double timeoutSeconds = 10;
  // A reply body longer than this is not kept (the answer says it overflowed).
  size_t bodyLimit = 16384;
  // The connection leaves by this interface only (a box's cable), whatever the routes say.
  std::optional<std::string> bindInterface;
  // The answer is the reply exactly as it came, in `body`, once the server has closed the connection
  // (a reply's own framing does not end it); more than `bodyLimit` bytes of it is unreachable. The
  // caller reads status and headers itself.
  bool rawReply = false;
};

enum class HttpFailure {
  badURL,       // the base URL and path make no URL this layer can reach
  unreachable,  // no connection, a transport or TLS failure, the deadline, or no well-formed reply
  untrusted,    // HTTPS without a pin, or a server whose leaf does not match it
};
std::string_view describe(HttpFailure f);
std::ostream& operator<<(std::ostream& os, HttpFailure f);

struct HttpAnswer {
  int64_t status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<uint8_t> body;                   // empty when overflowed
  bool overflowed = false;
  bool operator==(const HttpAnswer&) const = default;
};

using HttpResult = std::expected<HttpAnswer, HttpFailure>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Blocks the calling thread until the answer, a failure or the deadline. Safe to call from
  // several threads at once.
  virtual HttpResult exchange(const HttpRequest& request) = 0;
};

// A base URL taken apart. The host is a DNS name or an IP literal (IPv6 in brackets); the prefix
// is whatever path the base URL carries (usually empty).
struct BaseURL {
  bool https = false;
  std::string host;  // without brackets
  int port = 0;
  std::string authority;  // as written, for the Host header
  std::string prefix;
};
std::optional<BaseURL> splitBaseURL(std::string_view url);

}  // namespace platform::net
