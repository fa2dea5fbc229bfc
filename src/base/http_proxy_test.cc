// Which proxy a request goes through, from the proxy environment variables.
#include "base/http.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace tavrik::http {
namespace {

LookupEnvFunc Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](
             std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyForURLTest, Choice) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"upper-case HTTP_PROXY",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://example.com/x",
       "http://p:1"},
      {"lower-case http_proxy",
       {{"http_proxy", "http://p:2"}},
       "http://example.com/x",
       "http://p:2"},
      {"upper case wins",
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http://example.com/",
       "http://up:1"},
      {"empty upper falls to lower",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
       "http://example.com/",
       "http://low:1"},
      {"https uses HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://sp:3"}, {"HTTP_PROXY", "http://p:1"}},
       "https://example.com/",
       "http://sp:3"},
      {"https without HTTPS_PROXY is direct",
       {{"HTTP_PROXY", "http://p:1"}},
       "https://example.com/",
       ""},
      {"scheme-less proxy is http",
       {{"HTTP_PROXY", "p.internal:8080"}},
       "http://example.com/",
       "http://p.internal:8080"},
      {"socks5 proxy",
       {{"HTTPS_PROXY", "socks5://s:1080"}},
       "https://example.com/",
       "socks5://s:1080"},
      {"nothing set", {}, "http://example.com/", ""},
      {"localhost is direct",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://localhost:8080/",
       ""},
      {"LOCALHOST is direct",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://LOCALHOST:8080/",
       ""},
      {"127.0.0.1 is direct",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://127.0.0.1:8080/",
       ""},
      {"127.5.6.7 is direct",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://127.5.6.7/",
       ""},
      {"::1 is direct",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://[::1]:8080/",
       ""},
      {"128.0.0.1 is proxied",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://128.0.0.1/",
       "http://p:1"},
      {"NO_PROXY *",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
       "http://example.com/",
       ""},
      {"NO_PROXY domain and subdomain",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "http://api.example.com/",
       ""},
      {"NO_PROXY domain itself",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "http://example.com/",
       ""},
      {"NO_PROXY suffix is not a domain",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "http://badexample.com/",
       "http://p:1"},
      {"NO_PROXY leading dot: subdomains only",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "http://example.com/",
       "http://p:1"},
      {"NO_PROXY *.domain",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}},
       "http://a.example.com/",
       ""},
      {"lower-case no_proxy, spaces and case",
       {{"HTTP_PROXY", "http://p:1"},
        {"no_proxy", " other.org , EXAMPLE.com "}},
       "http://Example.COM/",
       ""},
      {"NO_PROXY port matches",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}},
       "http://example.com:8080/",
       ""},
      {"NO_PROXY port differs",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}},
       "http://example.com/",
       "http://p:1"},
      {"NO_PROXY default port",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:443"}},
       "https://example.com/",
       ""},
      {"NO_PROXY IP",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}},
       "http://10.1.2.3/",
       ""},
      {"NO_PROXY CIDR",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://10.200.0.1/",
       ""},
      {"NO_PROXY CIDR miss",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://11.0.0.1/",
       "http://p:1"},
      {"NO_PROXY IPv6 CIDR",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::/8"}},
       "http://[fd12::1]/",
       ""},
      {"NO_PROXY bracketed IPv6 with port",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "[fd00::1]:80"}},
       "http://[fd00::1]/",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProxyForURL(c.url, Env(c.env));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ProxyForURLTest, Errors) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"CGI refuses an http proxy",
       {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
       "http://example.com/",
       "refusing to use HTTP_PROXY value in CGI environment"},
      {"unsupported scheme, value not echoed",
       {{"HTTPS_PROXY", "ftp://user:secret@p:21"}},
       "https://example.com/",
       "invalid proxy address in HTTPS_PROXY: unsupported scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProxyForURL(c.url, Env(c.env));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tavrik::http
