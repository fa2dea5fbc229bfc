// Header names and values, status phrases and URLs as messages show them:
// what the HTTP client computes without a connection.
#include "base/http.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrik::http {
namespace {

TEST(CanonicalHeaderKeyTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"x-api-key", "X-Api-Key"},
      {"X-API-KEY", "X-Api-Key"},
      {"user-agent", "User-Agent"},
      {"content-TYPE", "Content-Type"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"mcp-session-id", "Mcp-Session-Id"},
      {"x_api_key", "X_api_key"},
      {"bad name", "bad name"},  // space is not allowed: as written
      {"x-ключ", "x-ключ"},      // non-ASCII: as written
      {"x:y", "x:y"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(HeaderTest, SetReplacesEveryValueWhateverTheCase) {
  Header h;
  h.Add("Accept", "a");
  h.Add("accept", "b");
  h.Add("X-Other", "o");
  h.Set("ACCEPT", "c");
  EXPECT_EQ(h.Values("Accept"), std::vector<std::string>{"c"});
  EXPECT_EQ(h.Get("x-other"), "o");
  h.Del("x-OTHER");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Get("X-Other"), "");
}

TEST(StatusTextTest, StandardPhrases) {
  EXPECT_EQ(StatusText(401), "Unauthorized");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(299), "");
}

TEST(DisplayURLTest, HidesThePasswordWhateverItsSpelling) {
  struct Case {
    const char* name;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"password", "http://user:pw@127.0.0.1:8/mcp?k=v", "http://user:***@127.0.0.1:8/mcp?k=v"},
      {"escaped password", "https://u:p%41ss%2b@h/", "https://u:***@h/"},
      {"empty password", "http://u:@h/", "http://u:***@h/"},
      {"user only", "http://u@h/", "http://u@h/"},
      {"no user information", "http://h/p?q=1#f", "http://h/p?q=1#f"},
      {"not a URL", "http://h:abc def/", "http://h:abc def/"},
      // Texts that no strict reader accepts, but libcurl sends.
      {"unescaped @ in the password", "http://u:p@ss@h/", "http://u:***@h/"},
      {"braces in the path", "http://u:pw@h/mcp/{id}", "http://u:***@h/mcp/{id}"},
      {"bad escape in the password", "http://u:p%zz@h/x", "http://u:***@h/x"},
      {"IPv6 zone id", "http://u:pw@[fe80::1%eth0]:8/", "http://u:***@[fe80::1%eth0]:8/"},
      {"non-ASCII", "http://u:p\xC3\xA4ss@h\xC3\xA9/", "http://u:***@h\xC3\xA9/"},
      {"no scheme", "u:pw@h:8/x", "u:***@h:8/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayURL(c.url), c.want);
  }
}

}  // namespace
}  // namespace tavrik::http
