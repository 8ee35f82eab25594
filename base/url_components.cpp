#include "base/url_components.h"

#include <algorithm>

namespace tal::base {
namespace {

bool isAlpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Every character is allowed by `ok` or starts a well-formed percent escape.
template <typename Ok>
bool validComponent(std::string_view s, Ok ok) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!ok(c)) return false;
  }
  return true;
}

bool pchar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}
bool pathChar(char c) {
  return pchar(c) || c == '/';
}
// The query and fragment are never compared, so they take what a browser leaves unescaped there
// ("|", "[", "{", a lone "%"...): any visible ASCII character.
bool looseChar(char c) {
  return c > 0x20 && c < 0x7F;
}
bool userChar(char c) {
  return isUnreserved(c) || isSubDelim(c);
}
bool regNameChar(char c) {
  return isUnreserved(c) || isSubDelim(c);
}

bool validIpLiteral(std::string_view s) {
  // "[" ( IPv6address / IPvFuture ) "]": checked loosely by character class, which is all the
  // saver needs (it refuses bracketed hosts anyway).
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    if (!(isHex(c) || c == ':' || c == '.' || isUnreserved(c) || isSubDelim(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> UrlComponents::schemeOf(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!isAlpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  return scheme;
}

std::optional<UrlComponents> UrlComponents::parse(std::string_view text) {
  UrlComponents out;
  std::string_view rest = text;

  // Scheme: only when a valid scheme precedes the first ':' (and no '/', '?', '#' comes before it).
  if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    const auto stop = rest.find_first_of("/?#");
    if (stop == std::string_view::npos || colon < stop) {
      const std::string_view scheme = rest.substr(0, colon);
      bool ok = isAlpha(scheme[0]);
      for (char c : scheme) ok = ok && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
      if (!ok) return std::nullopt;
      out.scheme = std::string(scheme);
      rest.remove_prefix(colon + 1);
    }
  }

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!std::all_of(fragment.begin(), fragment.end(), looseChar)) return std::nullopt;
    out.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    if (!std::all_of(query.begin(), query.end(), looseChar)) return std::nullopt;
    out.query = std::string(query);
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const auto colon = userinfo.find(':');
      const std::string_view user = userinfo.substr(0, colon);
      if (!validComponent(user, userChar)) return std::nullopt;
      out.user = std::string(user);
      if (colon != std::string_view::npos) {
        const std::string_view password = userinfo.substr(colon + 1);
        if (!validComponent(password, [](char c) { return userChar(c) || c == ':'; })) return std::nullopt;
        out.password = std::string(password);
      }
    }

    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
        hasPort = true;
      }
      if (!validIpLiteral(host)) return std::nullopt;
    } else {
      if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
      }
      if (!validComponent(host, regNameChar)) return std::nullopt;
    }
    out.host = std::string(host);
    if (hasPort && !port.empty()) {
      if (port.size() > 18) return std::nullopt;
      int64_t value = 0;
      for (char c : port) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
      }
      out.port = value;
    }
  } else if (!out.scheme && !rest.empty()) {
    // A relative path may not have a ':' in its first segment (it would read as a scheme).
    const auto firstSlash = rest.find('/');
    if (rest.substr(0, firstSlash).find(':') != std::string_view::npos) return std::nullopt;
  }

  if (!validComponent(rest, pathChar)) return std::nullopt;
  out.path = std::string(rest);
  return out;
}

std::string UrlComponents::withoutUserInfo(std::string_view text) {
  if (const auto parts = parse(text); parts && !parts->user) return std::string(text);
  // The authority follows "//" right after the scheme (or at the start of a scheme-relative
  // reference) and runs to the first "/", "?" or "#".
  size_t start = 0;
  if (const auto scheme = schemeOf(text)) start = scheme->size() + 1;
  if (text.substr(start, 2) != "//") return std::string(text);
  start += 2;
  const auto end = std::min(text.find_first_of("/?#", start), text.size());
  const auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += text.substr(start + at + 1);
  return out;
}

}  // namespace tal::base
