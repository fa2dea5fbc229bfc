#include "base/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_testing.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavrik::http {
namespace {

using testing::FixtureServer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using testing::Recorded;

std::vector<Recorded> Parse(const std::vector<std::string>& lines) {
  return testing::ParseRecords(lines);
}

LookupEnvFunc Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](
             std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Options that see no proxy variables, whatever the test's environment holds.
TransportOptions Hermetic() {
  TransportOptions o;
  o.lookup_env = Env({});
  o.connect_timeout = std::chrono::seconds(10);
  return o;
}

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// A body may be read up to a limit and no further: past it the read fails,
// rather than holding a body of any size in memory.
TEST(TransportTest, ReadAllStopsAtItsLimit) {
  FixtureServer server(R"({"rules": [{"path": "/ten", "body": "0123456789"}]})");
  ASSERT_GT(server.port(), 0);
  Transport transport(Hermetic());
  struct Case {
    size_t limit;
    const char* want;  // the body, or the failure
  };
  const Case cases[] = {{10, "0123456789"}, {9, "body exceeds 9 bytes"}, {0, "body exceeds 0 bytes"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Request req;
    req.method = "GET";
    req.url = server.URL("/ten");
    auto resp = transport.RoundTrip(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto body = (*resp)->ReadAll(c.limit);
    EXPECT_EQ(body ? *body : body.error().message(), c.want);
  }
}

TEST(TransportTest, SendsExactlyTheGivenHeadersAndBody) {
  FixtureServer server(R"({"rules": [{"path": "/echo", "body": "ok"}]})");
  ASSERT_GT(server.port(), 0);
  Transport transport(Hermetic());
  Request req;
  req.method = "POST";
  req.url = server.URL("/echo");
  req.header.Set("Content-Type", "application/json");
  req.header.Set("X-Api-Key", "k1");
  req.header.Set("X-Empty", "");
  req.body = R"({"a":1})";
  auto resp = transport.RoundTrip(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->ReadAll().value(), "ok");

  auto recs = Parse(server.Records());
  ASSERT_EQ(recs.size(), 1u);
  const Recorded& r = recs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.Values("Content-Type"),
            std::vector<std::string>{"application/json"});
  EXPECT_EQ(r.Values("X-Api-Key"), std::vector<std::string>{"k1"});
  EXPECT_EQ(r.Values("X-Empty"), std::vector<std::string>{""});
  // Nothing of libcurl's own: no Accept: */*, no Expect, no User-Agent.
  EXPECT_TRUE(r.Values("Accept").empty());
  EXPECT_TRUE(r.Values("Expect").empty());
  EXPECT_TRUE(r.Values("User-Agent").empty());
}

TEST(TransportTest, InvalidHeadersNeverReachTheWire) {
  FixtureServer server(R"({})");
  ASSERT_GT(server.port(), 0);
  Transport transport(Hermetic());
  struct Case {
    const char* name;
    const char* header;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"line break in value", "X-Bad", "a\r\nX-Injected: 1",
       "invalid header field value for \"X-Bad\""},
      {"space in name", "Bad Name", "v",
       "invalid header field name \"Bad Name\""},
      {"colon in name", "X:Y", "v", "invalid header field name \"X:Y\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "POST";
    req.url = server.URL("/mcp");
    req.header.Set(c.header, c.value);
    auto resp = transport.RoundTrip(Context::Background(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message(),
              StrCat("Post ", Quote(req.url), ": ", c.want));
  }
  Request nul;
  nul.url = server.URL("/mcp");
  nul.header.Set("X-Bad", std::string_view("a\0b", 3));
  auto resp = transport.RoundTrip(Context::Background(), nul);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(),
            StrCat("Get ", Quote(nul.url),
                   ": invalid header field value for \"X-Bad\""));
  EXPECT_TRUE(server.Records().empty());
}

TEST(TransportTest, StatusAndHeadersArriveBeforeTheBodyEnds) {
  FixtureServer server(
      R"({"rules": [{"path": "/stream", "headers": {"X-Marker": "m"},
      "events": [{"id": "1", "data": "first"}], "end": "hang"}]})");
  ASSERT_GT(server.port(), 0);
  Transport transport(Hermetic());
  auto resp =
      transport.RoundTrip(Context::Background(), Get(server.URL("/stream")));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->status_line(), "200 OK");
  EXPECT_EQ((*resp)->header().Get("content-type"), "text/event-stream");
  EXPECT_EQ((*resp)->header().Get("X-Marker"), "m");
  std::string got;
  while (got.find("\n\n") == std::string::npos) {
    auto piece = (*resp)->Read();
    ASSERT_TRUE(piece.has_value()) << piece.error().message();
    ASSERT_FALSE(piece->empty()) << "the body ended early";
    got += *piece;
  }
  EXPECT_EQ(got, "id: 1\ndata: first\n\n");
  // Dropping the response mid-body closes the connection at once.
  resp->reset();
  EXPECT_TRUE(server.WaitForCount("\"disconnect\"", 1));
}

TEST(TransportTest, StatusLineKeepsTheServersReason) {
  FixtureServer server(
      R"({"rules": [{"path": "/gone", "status": 404, "body": "nope"}]})");
  ASSERT_GT(server.port(), 0);
  Transport transport(Hermetic());
  auto resp =
      transport.RoundTrip(Context::Background(), Get(server.URL("/gone")));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 404);
  EXPECT_EQ((*resp)->status_line(), "404 Not Found");
  EXPECT_EQ((*resp)->ReadAll().value(), "nope");
}

TEST(TransportTest, CancelWhileWaitingForHeadersFreesTheConnectionAtOnce) {
  FixtureServer server(R"({"rules": [{"path": "/hang", "hang": true}]})");
  ASSERT_GT(server.port(), 0);
  Transport transport(Hermetic());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, &cancel = cancel] {
    // The server holds the request (up to a minute) once it has recorded it.
    server.WaitForCount("\"/hang\"", 1);
    cancel();
  });
  Request req;
  req.method = "POST";
  req.url = server.URL("/hang");
  req.body = "{}";
  auto start = std::chrono::steady_clock::now();
  auto resp = transport.RoundTrip(ctx, req);
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(),
            StrCat("Post ", Quote(req.url), ": context canceled"));
  EXPECT_TRUE(Is(resp.error(), kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(server.WaitForCount("\"disconnect\"", 1));
}

TEST(TransportTest, DeadlineWhileReadingTheBody) {
  FixtureServer server(
      R"({"rules": [{"path": "/stream", "events": [{"data": "x"}], "end": "hang"}]})");
  ASSERT_GT(server.port(), 0);
  Transport transport(Hermetic());
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), std::chrono::milliseconds(500));
  auto resp = transport.RoundTrip(ctx, Get(server.URL("/stream")));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  Result<std::string> piece;
  do {
    piece = (*resp)->Read();
  } while (piece.has_value() && !piece->empty());
  ASSERT_FALSE(piece.has_value());
  EXPECT_EQ(piece.error().message(),
            StrCat("Get ", Quote(server.URL("/stream")),
                   ": context deadline exceeded"));
  EXPECT_TRUE(Is(piece.error(), kDeadlineExceeded));
  EXPECT_TRUE(server.WaitForCount("\"disconnect\"", 1));
}

TEST(TransportTest, AContextAlreadyDoneSendsNothing) {
  FixtureServer server(R"({})");
  ASSERT_GT(server.port(), 0);
  Transport transport(Hermetic());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto resp = transport.RoundTrip(ctx, Get(server.URL("/mcp")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), kCanceled));
  EXPECT_TRUE(server.Records().empty());
}

TEST(TransportTest, RedirectsKeepPostAsPost) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    FixtureServer server(StrCat(
        R"({"rules": [{"path": "/old", "status": )", status,
        R"(, "redirect": "/new"}, {"path": "/new", "body": "moved"}]})"));
    ASSERT_GT(server.port(), 0);
    Transport transport(Hermetic());
    Request req;
    req.method = "POST";
    req.url = server.URL("/old");
    req.header.Set("Content-Type", "application/json");
    req.body = R"({"k":"v"})";
    auto resp = transport.RoundTrip(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 200);
    EXPECT_EQ((*resp)->ReadAll().value(), "moved");
    auto recs = Parse(server.Records());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].method, "POST");
    EXPECT_EQ(recs[1].path, "/new");
    EXPECT_EQ(recs[1].body, R"({"k":"v"})");
  }
}

TEST(TransportTest, ConnectionRefusedNamesTheRequest) {
  Transport transport(Hermetic());
  std::string url = StrCat("http://127.0.0.1:", testing::ClosedPort(), "/mcp");
  auto resp = transport.RoundTrip(Context::Background(), Get(url));
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().message(),
              MatchesRegex(StrCat(
                  "Get \"", url,
                  "\": Failed to connect to 127\\.0\\.0\\.1 port [0-9]+ .*")));
}

// A password of any length stays out of the failure's text, which ends up
// in diagnostics and in a call's content.
TEST(TransportTest, FailureTextHidesTheURLsPassword) {
  Transport transport(Hermetic());
  std::string port = StrCat(testing::ClosedPort());
  auto resp = transport.RoundTrip(Context::Background(),
                                  Get(StrCat("http://user:pw7@127.0.0.1:", port, "/mcp")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().message(),
              MatchesRegex(StrCat("Get \"http://user:\\*\\*\\*@127\\.0\\.0\\.1:", port,
                                  "/mcp\": Failed to connect to .*")));
  EXPECT_EQ(resp.error().message().find("pw7"), std::string::npos);
}

TEST(TransportTest, ConnectionsAreReusedWithinATransportOnly) {
  FixtureServer server(R"({"rules": [{"path": "/a", "body": "x"}]})");
  ASSERT_GT(server.port(), 0);
  Transport first(Hermetic());
  Transport second(Hermetic());
  for (Transport* t : {&first, &first, &second}) {
    auto resp = t->RoundTrip(Context::Background(), Get(server.URL("/a")));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    ASSERT_EQ((*resp)->ReadAll().value(), "x");
  }
  auto recs = Parse(server.Records());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].client_port, recs[1].client_port);
  EXPECT_NE(recs[1].client_port, recs[2].client_port);
}

TEST(TransportTest, SelfSignedCertificateNeedsSkipVerify) {
  FixtureServer server(R"({"rules": [{"path": "/tls", "body": "secure"}]})",
                       /*tls=*/true);
  ASSERT_GT(server.port(), 0);
  {
    Transport verifying(Hermetic());
    auto resp =
        verifying.RoundTrip(Context::Background(), Get(server.URL("/tls")));
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().message(),
                MatchesRegex(StrCat(
                    "Get \"", server.URL("/tls"),
                    "\": SSL certificate problem: self.signed certificate")));
  }
  TransportOptions insecure = Hermetic();
  insecure.tls_skip_verify = true;
  Transport skipping(insecure);
  auto resp =
      skipping.RoundTrip(Context::Background(), Get(server.URL("/tls")));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->ReadAll().value(), "secure");
}

TEST(TransportTest, UpperCaseHttpProxyIsUsed) {
  // The fixture serves proxy requests too: their path is the absolute URL.
  FixtureServer proxy(
      R"({"rules": [{"path": "/via-proxy", "body": "proxied"}]})");
  ASSERT_GT(proxy.port(), 0);
  for (std::string value : {StrCat("http://127.0.0.1:", proxy.port()),
                            StrCat("127.0.0.1:", proxy.port())}) {
    SCOPED_TRACE(value);
    TransportOptions o = Hermetic();
    o.lookup_env = Env({{"HTTP_PROXY", value}});
    Transport transport(o);
    auto resp = transport.RoundTrip(Context::Background(),
                                    Get("http://mcp.example.test/via-proxy"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ((*resp)->ReadAll().value(), "proxied");
  }
  auto recs = Parse(proxy.Records());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].path, "http://mcp.example.test/via-proxy");
  EXPECT_EQ(recs[0].Values("Host"),
            std::vector<std::string>{"mcp.example.test"});
}

TEST(TransportTest, LoopbackNeverGoesThroughTheProxy) {
  FixtureServer proxy(R"({})");
  FixtureServer target(R"({"rules": [{"path": "/direct", "body": "direct"}]})");
  ASSERT_GT(proxy.port(), 0);
  ASSERT_GT(target.port(), 0);
  TransportOptions o = Hermetic();
  o.lookup_env =
      Env({{"HTTP_PROXY", StrCat("http://127.0.0.1:", proxy.port())},
           {"http_proxy", StrCat("http://127.0.0.1:", proxy.port())}});
  Transport transport(o);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto resp = transport.RoundTrip(
        Context::Background(),
        Get(StrCat("http://", host, ":", target.port(), "/direct")));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ((*resp)->ReadAll().value(), "direct");
  }
  EXPECT_EQ(target.Records().size(), 2u);
  EXPECT_TRUE(proxy.Records().empty());
}

}  // namespace
}  // namespace tavrik::http
