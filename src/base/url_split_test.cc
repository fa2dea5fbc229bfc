/*
 * Runs SplitURL over a table of URL texts and compares the password, query, host with port, and
 * the port check with what each row expects. The rows cover well-formed URLs, texts a strict
 * parser would refuse, and passwords whose unescaped delimiters cut the authority short.
 */
#include "base/url_split.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrik {
namespace {

using Opt = std::optional<std::string>;

// Copies the view but keeps absent apart from empty: "u@h" has no password, while "u:@h" has an
// empty one.
std::optional<std::string> Str(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Texts that libcurl sends although a strict RFC 3986 reader refuses them,
// and the places where the two readings of the user information differ.
TEST(SplitURL, FindsCredentialsWhereLibcurlLooks) {
  struct Case {
    const char* name;
    std::string url;
    Opt password;
    Opt query;
    std::string host_port;
    bool port_is_number = true;
  };
  const Case cases[] = {
      {"plain", "http://u:pw@h:8/p?k=v#f", "pw", "k=v", "h:8"},
      {"no user information", "https://h/p", std::nullopt, std::nullopt, "h"},
      {"user without password", "http://u@h/", std::nullopt, std::nullopt, "h"},
      {"empty password", "http://u:@h/", "", std::nullopt, "h"},
      {"braces in the path", "http://u:pw-1234@h/mcp/{id}?t=abc|d", "pw-1234",
       "t=abc|d", "h"},
      {"bad escape in the path and fragment", "http://u:pw@h/%zz?t=v#%zz", "pw",
       "t=v", "h"},
      {"bad escape in the password", "http://u:p%zz@h/", "p%zz", std::nullopt,
       "h"},
      {"non-ASCII host", "http://u:pw@h\xC3\xA9.example/", "pw", std::nullopt,
       "h\xC3\xA9.example"},
      {"IPv6 zone id", "http://u:pw@[fe80::1%eth0]:8080/?t=v", "pw", "t=v",
       "[fe80::1%eth0]:8080"},
      {"unescaped @ in the password", "http://u:p@ss@h/", "p@ss", std::nullopt,
       "h"},
      {"colon in the password", "http://u:a:b@h", "a:b", std::nullopt, "h"},
      {"@ in the query is not user information", "http://h:8/x?mail=a@b",
       std::nullopt, "mail=a@b", "h:8"},
      {"no scheme", "u:pw@h:8/x", "pw", std::nullopt, "h:8"},
      {"host and port without scheme", "localhost:8080/mcp", std::nullopt,
       std::nullopt, "localhost:8080"},
      {"one slash", "http:/u:pw@h/", "pw", std::nullopt, "h"},
      {"network-path reference", "//u:pw@h/x", "pw", std::nullopt, "h"},
      {"control character", "http://u:p\x01w@h/?t=a\x01", "p\x01w", "t=a\x01",
       "h"},
      {"query before the fragment only", "http://h/#a?b=c", std::nullopt,
       std::nullopt, "h"},
      {"slash in the password", "http://u:pa/ss@h/", std::nullopt, std::nullopt,
       "u:pa", false},
      {"question mark in the password", "http://u:pa?ss@h/", std::nullopt,
       "ss@h/", "u:pa", false},
      {"hash in the password", "http://u:pa#ss@h/", std::nullopt, std::nullopt,
       "u:pa", false},
      {"letters after an IP literal", "http://[::1]x/", std::nullopt,
       std::nullopt, "[::1]x", false},
      {"IP literal without port", "http://[::1]/", std::nullopt, std::nullopt,
       "[::1]"},
      {"empty port", "http://h:/", std::nullopt, std::nullopt, "h:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result holds views into c.url, which the table keeps alive through the comparisons.
    URLSplit got = SplitURL(c.url);
    EXPECT_EQ(Str(got.password), c.password);
    EXPECT_EQ(Str(got.query), c.query);
    EXPECT_EQ(std::string(got.host_port), c.host_port);
    // True also for a missing port ("h") and an empty one ("h:"); the stray "x" after "[::1]"
    // counts as a port and fails.
    EXPECT_EQ(got.PortIsNumber(), c.port_is_number);
  }
}

}  // namespace
}  // namespace tavrik
