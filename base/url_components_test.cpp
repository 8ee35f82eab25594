#include "base/url_components.h"

#include <gtest/gtest.h>

namespace tal::base {
namespace {

TEST(UrlComponents, WithoutUserInfoDropsOnlyTheCredentials) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://user:secret@example.com:8443/a/b?q=1#frag", "https://example.com:8443/a/b?q=1#frag"},
      {"https://user@example.com/", "https://example.com/"},
      {"https://example.com/path@x?mail=a@b#c@d", "https://example.com/path@x?mail=a@b#c@d"},
      {"//alice:pw@host/x", "//host/x"},
      {"file:///tmp/a%20b", "file:///tmp/a%20b"},
      {"mailto:a@b.example", "mailto:a@b.example"},
      // Not a strict URL (a space in the password), yet its credentials still go.
      {"http://bob:pa ss@host/x y", "http://host/x y"},
      // An "@" inside the password: everything up to the last one of the authority is user info.
      {"https://u:p@ss@host", "https://host"},
      {"about:blank", "about:blank"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlComponents::withoutUserInfo(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tal::base
