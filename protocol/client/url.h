#pragma once
// A parsed URL on libcurl's URL API: the box's base URL, API endpoints resolved against it, and the
// WebSocket URL derived from it. It never holds user information: a login written into the text is dropped.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talpontiq::client {

class Url {
 public:
  // Any scheme is read; callers decide which they support. The error is the URL parser's text.
  static std::expected<Url, std::string> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  std::string scheme() const;                       // lower case, as the parser keeps it
  std::optional<std::string> host() const;          // as written; an IPv6 literal keeps its brackets
  std::optional<uint16_t> port() const;             // the explicit port only
  std::optional<uint16_t> port_or_default() const;  // explicit, else 80 for http/ws, 443 for https/wss
  std::string path() const;                         // "/" when the URL has none
  std::string path_and_query() const;               // the request target
  std::string str() const;

  // Standard reference resolution against this URL.
  std::expected<Url, std::string> join(std::string_view reference) const;
  // False when the parser refuses the change.
  bool set_scheme(std::string_view scheme);
  bool set_path(std::string_view path);

 private:
  explicit Url(void* handle) : handle_(handle) {}
  std::optional<std::string> part(int which, unsigned flags = 0) const;
  void* handle_ = nullptr;  // CURLU*
};

}  // namespace talpontiq::client
