/*
 * Checks the header stage and the client built on it by sending real requests to a local
 * FixtureServer and reading back what it recorded. Most of the work follows one path: build a
 * client, send SessionRequest through it, then compare the names and values that arrived. The
 * secret and dial-limit tests need no server, since they look only at the logger's output and at
 * dialTimeoutFor. Each request test starts its own server, so the recorded requests are its own.
 */
#include "mcpconn/roundtrip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/http_testing.h"
#include "base/quote.h"
#include "base/strings.h"
#include "version/version.h"

namespace tavrik::mcpconn {
namespace {

using http::testing::FixtureServer;
using http::testing::Recorded;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The clients built here read proxies from the process environment; the
// tests' traffic must go straight to 127.0.0.1 whatever the machine sets.
class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
          "no_proxy", "ALL_PROXY", "all_proxy"}) {
      // Environment names are case-sensitive, so each variable is cleared in both spellings.
      // Clearing one that is not set does no harm.
      unsetenv(name);
    }
  }
};

// The session layer's usual request, sent through `client`.
http::Request SessionRequest(const std::string& url) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.body = "{}";
  // Content-Type and Accept are on the request before the header stage sees it, which lets a test
  // tell a replaced value from one that was merely added.
  r.header.Set("Content-Type", "application/json");
  r.header.Set("Accept", "application/json, text/event-stream");
  return r;
}

// The header names of `r` exactly as they came over the wire.
std::vector<std::string> NamesLike(const Recorded& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.headers) {
    // Both sides are made canonical, so "x-key" and "X-KEY" both match "X-Key"; what is collected
    // is the name as it was sent. A header sent twice therefore shows up twice.
    if (http::CanonicalHeaderKey(n) == http::CanonicalHeaderKey(name))
      out.push_back(n);
  }
  return out;
}

TEST_F(RoundTripTest, HeaderRules) {
  const std::string ua = version::UserAgent();
  struct Want {
    const char* name;  // as sent on the wire
    std::string value;
  };
  // `want` lists only the headers a case cares about; others on the request are not compared.
  struct Case {
    const char* name;
    std::map<std::string, std::string> configured;
    std::vector<std::pair<std::string, std::string>>
        preset;  // already on the request
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"nothing configured",
       {},
       {},
       {{"User-Agent", ua},
        {"Accept", "application/json, text/event-stream"},
        {"Content-Type", "application/json"}}},
      {"canonical name",
       {{"x-api-key", "k1"}},
       {},
       {{"X-Api-Key", "k1"}, {"User-Agent", ua}}},
      {"upper case name",
       {{"AUTHORIZATION", "Bearer t"}},
       {},
       {{"Authorization", "Bearer t"}}},
      {"configured User-Agent wins",
       {{"user-agent", "mine/1"}},
       {},
       {{"User-Agent", "mine/1"}}},
      {"session's User-Agent replaced",
       {},
       {{"User-Agent", "session/0"}},
       {{"User-Agent", ua}}},
      {"configured Accept and Content-Type win",
       {{"accept", "text/plain"}, {"Content-Type", "text/x"}},
       {},
       {{"Accept", "text/plain"}, {"Content-Type", "text/x"}}},
      {"set, not added",
       {{"X-Key", "new"}},
       {{"x-key", "old"}, {"X-KEY", "older"}},
       {{"X-Key", "new"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the count below at exactly one request.
    FixtureServer server(R"({})");
    ASSERT_GT(server.port(), 0);
    // The null `next` makes the factory supply a default transport, and the null logger skips the
    // registering of secrets.
    auto client = newHeaderRoundTripper(c.configured, nullptr, nullptr);
    http::Request req = SessionRequest(server.URL());
    // Add keeps earlier values where Set would replace them, so the "set, not added" case starts
    // with both "old" and "older" on the request. The stage's single Set has to leave just "new".
    for (const auto& [n, v] : c.preset) req.header.Add(n, v);
    // The stage overrides only Start; RoundTrip comes from its base class.
    auto resp = client->RoundTrip(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto recs = server.Requests();
    ASSERT_EQ(recs.size(), 1u);
    for (const Want& w : c.want) {
      SCOPED_TRACE(w.name);
      // A one-element match checks two things at once: the spelling on the wire is canonical, and
      // the header occurs only once.
      EXPECT_THAT(NamesLike(recs[0], w.name), ElementsAre(w.name));
      EXPECT_THAT(recs[0].Values(w.name), ElementsAre(w.value));
    }
  }
}

// The configured map compares names exactly, so "X-Key" and "x-key" are two entries that become
// one header on the request. The map yields "X-Key" first, as 'X' sorts before 'x', so the later
// Set leaves "b". The test accepts either value and insists only that a single one is sent.
TEST_F(RoundTripTest, NamesDifferingInCaseBecomeOneHeader) {
  FixtureServer server(R"({})");
  ASSERT_GT(server.port(), 0);
  auto client =
      newHeaderRoundTripper({{"X-Key", "a"}, {"x-key", "b"}}, nullptr, nullptr);
  ASSERT_TRUE(
      client->RoundTrip(Context::Background(), SessionRequest(server.URL()))
          .has_value());
  auto recs = server.Requests();
  ASSERT_EQ(recs.size(), 1u);
  auto values = recs[0].Values("X-Key");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0] == "a" || values[0] == "b") << values[0];
}

TEST_F(RoundTripTest, NameThatIsNoHeaderNameIsUsedAsWrittenAndRefused) {
  FixtureServer server(R"({})");
  ASSERT_GT(server.port(), 0);
  // A space cannot occur in a header name. The error expected below quotes the name still in lower
  // case, so making it canonical must leave such a name untouched.
  auto client = newHeaderRoundTripper({{"x key", "v"}}, nullptr, nullptr);
  auto resp =
      client->RoundTrip(Context::Background(), SessionRequest(server.URL()));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(),
            StrCat("Post ", Quote(server.URL()),
                   ": invalid header field name \"x key\""));
  // Nothing was recorded, so the refusal came before the request went out.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(RoundTripTest, EveryHeaderValueIsASecretWhateverItsLength) {
  std::vector<std::string> lines;
  logging::Logger logger([&](std::string_view l) { lines.emplace_back(l); },
                         false);
  // Logged before the values are registered: "ab" and "xyz" appear in clear here, which proves
  // that the masking of the next line is due to the factory call.
  logger.Warn("before: ab xyz");
  (void)newHeaderRoundTripper(
      {{"X-Short", "ab"}, {"X-Three", "xyz"}, {"X-Empty", ""}}, nullptr,
      &logger);
  logger.Warn("after: ab xyz");
  // The empty X-Empty value must leave no trace: the second line has exactly two markers, one for
  // "ab" and one for "xyz".
  EXPECT_THAT(lines, ElementsAre("before: ab xyz\n",
                                 "after: ***REDACTED*** ***REDACTED***\n"));
  // The value is masked inside a longer word as well, not only where it stands alone.
  EXPECT_EQ(logger.Redact("token=ab"), "token=***REDACTED***");
}

TEST_F(RoundTripTest, DialLimit) {
  struct Case {
    int64_t timeout_ms;
    std::chrono::milliseconds want;
  };
  // 0 falls back to the 60 s default and is then cut to 30 s, as is 45000. 30000 sits exactly on
  // the cap, and the two values below it pass through unchanged.
  const Case cases[] = {
      {0, std::chrono::seconds(30)},     {45000, std::chrono::seconds(30)},
      {30000, std::chrono::seconds(30)}, {5000, std::chrono::seconds(5)},
      {1, std::chrono::milliseconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    config::ServerConfig cfg;
    cfg.Timeout = c.timeout_ms;
    EXPECT_EQ(dialTimeoutFor(cfg), c.want);
  }
}

// Takes the whole path from a configuration record: buildHTTPClient has to pass on the Headers as
// well as the logger, so the test checks both the request that arrived and the masking of "t7".
TEST_F(RoundTripTest, ClientOfAServer) {
  FixtureServer server(R"({})");
  ASSERT_GT(server.port(), 0);
  config::ServerConfig cfg;
  cfg.URL = server.URL();
  cfg.Headers = {{"x-tenant", "t7"}};
  logging::Logger logger([](std::string_view) {}, false);
  auto client = buildHTTPClient(cfg, &logger, false);
  ASSERT_TRUE(
      client->RoundTrip(Context::Background(), SessionRequest(server.URL()))
          .has_value());
  auto recs = server.Requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].One("X-Tenant"), "t7");
  EXPECT_EQ(recs[0].One("User-Agent"), version::UserAgent());
  EXPECT_EQ(logger.Redact("t7"), "***REDACTED***");
}

TEST_F(RoundTripTest, InsecureTLSAcceptsASelfSignedCertificate) {
  FixtureServer server(R"({})", /*tls=*/true);
  ASSERT_GT(server.port(), 0);
  config::ServerConfig cfg;
  cfg.URL = server.URL();
  {
    // The verifying client goes first, against the same server, to show that its certificate is
    // refused by default. Without this half, the success below would not prove that the flag did
    // anything.
    auto verifying = buildHTTPClient(cfg, nullptr, false);
    auto resp = verifying->RoundTrip(Context::Background(),
                                     SessionRequest(server.URL()));
    ASSERT_FALSE(resp.has_value());
    // Only the start of the message is fixed; the reason after the last colon may vary.
    EXPECT_THAT(resp.error().message(),
                MatchesRegex(StrCat("Post \"", server.URL(),
                                    "\": SSL certificate problem: .*")));
  }
  auto insecure = buildHTTPClient(cfg, nullptr, true);
  auto resp =
      insecure->RoundTrip(Context::Background(), SessionRequest(server.URL()));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // A status comes from the server's answer, so the handshake was completed and the request got
  // through.
  EXPECT_EQ((*resp)->status(), 202);
}

}  // namespace
}  // namespace tavrik::mcpconn
