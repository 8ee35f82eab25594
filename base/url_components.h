#pragma once
// A strict RFC 3986 URI-reference splitter: the components that web-origin rules look at, kept in
// their percent-encoded form. Refuses characters the scheme, authority or path may not hold and
// broken escapes there; the query and fragment only need to be visible ASCII.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tal::base {

struct UrlComponents {
  std::optional<std::string> scheme;  // as written (callers lower-case it)
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;   // percent-encoded; present (maybe empty) whenever "//" starts an authority
  std::optional<int64_t> port;       // absent when not written or written empty
  std::string path;                  // percent-encoded; may be empty
  std::optional<std::string> query;  // present even when empty (a trailing "?")
  std::optional<std::string> fragment;

  // Splits `text`; nothing when it is not a valid URI reference.
  static std::optional<UrlComponents> parse(std::string_view text);
  // Only the scheme of an absolute URL, however the rest of it is written.
  static std::optional<std::string_view> schemeOf(std::string_view text);
  // The text without the user information of its authority ("user:password@"), everything else
  // (scheme, host, port, path, query, fragment) as written. A text that does not split strictly
  // still loses whatever precedes the last "@" of its authority: credentials never pass through.
  static std::string withoutUserInfo(std::string_view text);
};

}  // namespace tal::base
