/*
 * Runs SSETransport, alone and under a Session, against a FixtureServer whose JSON script decides
 * how the event stream and the POSTs are answered. A test starts the transport, which waits for
 * the endpoint event, then sends by POST and receives the answers from the stream opened by the
 * GET. What the server recorded is then compared with the requests expected, so that a stray or
 * missing request shows up too. The failure tests pin exact error texts where the wording is the
 * transport's own and only the prefix where a URL parser supplies the rest.
 */
#include "mcp/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/http_testing.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/session.h"

namespace tavrik::mcp {
namespace {

using http::testing::FixtureServer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::shared_ptr<http::RoundTripper> Client() {
  http::TransportOptions o;
  // Every environment lookup answers "not set", so settings of the machine running the tests can't
  // change how the client connects.
  o.lookup_env = [](std::string_view) { return std::optional<std::string>(); };
  o.connect_timeout = std::chrono::seconds(10);
  return std::make_shared<http::Transport>(o);
}

Status SendRequest(Transport& t, int id, std::string_view method,
                   const Context& ctx = Context::Background()) {
  std::string json = StrCat(R"({"jsonrpc":"2.0","id":)", id, R"(,"method":")",
                            method, R"(","params":{}})");
  // Kept in a local, like json, so that both texts live until Send returns, which is only when the
  // POST's outcome is known.
  std::string id_text = StrCat(id);
  return t.Send(ctx, Message{Message::Kind::kRequest, json, method, id_text});
}

// Receive blocks without a limit of its own, so it runs on a second thread. On a timeout the test
// is marked failed and Close ends the inbox, which lets Receive return; without that, f.get()
// would hang.
Result<std::string> ReceiveWithin(
    Transport& t, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto f = std::async(std::launch::async, [&t] { return t.Receive(); });
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "Receive did not return";
    (void)t.Close();
  }
  return f.get();
}

TEST(SSETest, OpensSendsAndReceives) {
  FixtureServer server(
      R"({"mode": "sse", "sse_path": "/sse/", "sse_endpoint": "messages?sessionId=42"})");
  ASSERT_GT(server.port(), 0);
  SSETransport t(server.URL("/sse/"), Client());
  ASSERT_TRUE(t.Start(Context::Background()).has_value());
  ASSERT_TRUE(SendRequest(t, 1, "initialize").has_value());
  auto got = ReceiveWithin(t);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, HasSubstr(R"("id": 1, "result": {"protocolVersion")"));
  ASSERT_TRUE(t.Close().has_value());

  auto recs = server.Requests();
  // Must stop the test on failure, since the lines below index both records.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].method, "GET");
  EXPECT_EQ(recs[0].path, "/sse/");
  EXPECT_EQ(recs[0].One("Accept"), "text/event-stream");
  // The endpoint's data is resolved against the stream's URL.
  EXPECT_EQ(recs[1].method, "POST");
  // A relative reference replaces what follows the last slash of the base path:
  // "messages?sessionId=42" against "/sse/" gives "/sse/messages?sessionId=42". Against "/sse" it
  // would give "/messages?sessionId=42".
  EXPECT_EQ(recs[1].path, "/sse/messages?sessionId=42");
  EXPECT_EQ(recs[1].One("Content-Type"), "application/json");
  EXPECT_EQ(recs[1].One("Mcp-Session-Id"), "<none>");
  EXPECT_EQ(recs[1].One("Mcp-Protocol-Version"), "<none>");
  // Closing closes the stream.
  EXPECT_TRUE(server.WaitForCount("\"disconnect\"", 1));
  // Close ends the session without an error, which a reader sees as kEndOfStream.
  auto end = t.Receive();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), kEndOfStream));
}

// Start unlinks the opening context once the endpoint event came, so its end must not cut the
// stream, which hangs off the transport's own life.
TEST(SSETest, StreamOutlivesTheOpeningContext) {
  FixtureServer server(R"({"mode": "sse"})");
  ASSERT_GT(server.port(), 0);
  SSETransport t(server.URL("/sse"), Client());
  {
    auto [ctx, cancel] =
        WithTimeout(Context::Background(), std::chrono::seconds(20));
    ASSERT_TRUE(t.Start(ctx).has_value());
    ASSERT_TRUE(SendRequest(t, 1, "initialize", ctx).has_value());
    ASSERT_TRUE(ReceiveWithin(t).has_value());
  }  // the opening context ends here
  // Each POST has a context of its own that ends with its iteration, while the answers keep coming
  // over the one stream.
  for (int id = 2; id <= 3; id++) {
    auto [ctx, cancel] =
        WithTimeout(Context::Background(), std::chrono::seconds(20));
    ASSERT_TRUE(SendRequest(t, id, "tools/list", ctx).has_value());
    auto got = ReceiveWithin(t);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(*got,
                HasSubstr(StrCat(R"("id": )", id, R"(, "result": {"tools")")));
  }
  // One GET and three POSTs, ids 1 to 3, make four; a disconnect would be a fifth record.
  EXPECT_EQ(server.Records().size(), 4u);  // no disconnect
}

TEST(SSETest, OpeningFailures) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  };
  // A refused status fails before any event is read and has no "missing endpoint" prefix. The
  // other cases fail after a good head and carry it. The line ": hello" is a comment in the event
  // stream format and yields no event, so that stream ends with plain "EOF".
  const Case cases[] = {
      {"error status", R"({"mode": "sse", "sse_get_status": 500})",
       "failed to connect: Internal Server Error"},
      {"first event not endpoint",
       R"({"mode": "sse", "sse_first_event": "message"})",
       R"(missing endpoint: first event is "message", want "endpoint")"},
      {"first event unnamed",
       R"({"mode": "sse", "sse_first_raw": "data: /messages\n\n"})",
       R"(missing endpoint: first event is "", want "endpoint")"},
      {"stream ends first",
       R"({"mode": "sse", "sse_first_raw": ": hello\n\n"})",
       "missing endpoint: EOF"},
      {"malformed stream", R"({"mode": "sse", "sse_first_raw": "hello\n"})",
       R"(missing endpoint: malformed line in SSE stream: "hello")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureServer server(c.script);
    ASSERT_GT(server.port(), 0);
    // Declared after the server, hence destroyed first: its destructor cancels the stream and
    // waits for it while the server still runs.
    SSETransport t(server.URL("/sse"), Client());
    auto st = t.Start(Context::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(SSETest, InvalidEndpoints) {
  // The bracket of the IPv6 host is never closed, so Start fails on parsing, before any request is
  // made.
  SSETransport bad_config("http://[::1/sse", Client());
  auto st = bad_config.Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), MatchesRegex("invalid endpoint: .+"));

  FixtureServer server(R"({"mode": "sse", "sse_endpoint": "http://[bad"})");
  ASSERT_GT(server.port(), 0);
  // Here the stream's own URL is good and the address inside the endpoint event doesn't parse.
  SSETransport bad_event(server.URL("/sse"), Client());
  st = bad_event.Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), MatchesRegex("missing endpoint: .+"));
}

TEST(SSETest, OpeningContextBoundsTheWaitForTheEndpoint) {
  FixtureServer server(
      R"({"mode": "sse", "rules": [{"path": "/sse", "events": [], "end": "hang"}]})");
  ASSERT_GT(server.port(), 0);
  SSETransport t(server.URL("/sse"), Client());
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto st = t.Start(ctx);
  ASSERT_FALSE(st.has_value());
  // The deadline cancels the GET, and Start reports the context's own error in place of that
  // cancellation, wrapped first with the URL and then with the stage that failed.
  EXPECT_EQ(st.error().message(),
            StrCat("missing endpoint: Get ", Quote(server.URL("/sse")),
                   ": context deadline exceeded"));
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
  // Checked while the transport is still alive, so it is the expired context that closed the
  // connection, not the destructor.
  EXPECT_TRUE(server.WaitForCount("\"disconnect\"", 1));
}

TEST(SSETest, FailedPostEndsTheSession) {
  FixtureServer server(R"({"mode": "sse", "sse_post_status": 500})");
  ASSERT_GT(server.port(), 0);
  SSETransport t(server.URL("/sse"), Client());
  ASSERT_TRUE(t.Start(Context::Background()).has_value());
  auto st = SendRequest(t, 1, "initialize");
  ASSERT_FALSE(st.has_value());
  const std::string want = "failed to write: 500 Internal Server Error";
  EXPECT_EQ(st.error().message(), want);
  // The POST's handler ends the session before it reports to the sender, so the reader is sure to
  // find the same error here.
  auto got = ReceiveWithin(t);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), want);
  // Fails at once with the stored cause and sends nothing, which the request count below confirms.
  auto again = SendRequest(t, 2, "tools/list");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), want);
  EXPECT_EQ(server.Requests().size(), 2u);  // the GET and the one POST
}

TEST(SSETest, StreamEndEndsTheSessionAfterItsMessages) {
  FixtureServer server(R"({"mode": "sse", "sse_drop_after": 1})");
  ASSERT_GT(server.port(), 0);
  SSETransport t(server.URL("/sse"), Client());
  ASSERT_TRUE(t.Start(Context::Background()).has_value());
  ASSERT_TRUE(SendRequest(t, 1, "initialize").has_value());
  // The message that arrived before the stream's end is still handed out, and only then the end.
  auto got = ReceiveWithin(t);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto end = ReceiveWithin(t);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), kEndOfStream));
  // No reconnection.
  EXPECT_EQ(server.Requests().size(), 2u);
}

// The data is valid JSON but no JSON-RPC message. The script leaves the stream hanging, so the
// error must come from decoding, not from the stream's end.
TEST(SSETest, UndecodableEventEndsTheSession) {
  FixtureServer server(R"({"mode": "sse", "rules": [{"path": "/sse", "events": [
      {"event": "endpoint", "data": "/messages"}, {"event": "message", "data": "{\"jsonrpc\": \"2.0\"}"}],
      "end": "hang"}]})");
  ASSERT_GT(server.port(), 0);
  SSETransport t(server.URL("/sse"), Client());
  ASSERT_TRUE(t.Start(Context::Background()).has_value());
  auto got = ReceiveWithin(t);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().message(),
      "failed to decode event: invalid message: neither a method nor an id");
}

TEST(SSETest, EventsAfterTheEndpointAreMessagesWhateverTheirName) {
  FixtureServer server(R"({"mode": "sse", "rules": [{"path": "/sse", "events": [
      {"event": "endpoint", "data": "/messages"},
      {"event": "custom", "data": "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/x\"}"}],
      "end": "hang"}]})");
  ASSERT_GT(server.port(), 0);
  SSETransport t(server.URL("/sse"), Client());
  ASSERT_TRUE(t.Start(Context::Background()).has_value());
  auto got = ReceiveWithin(t);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The text is delivered as it came, spaces included: it is parsed only to check it.
  EXPECT_EQ(*got, R"({"jsonrpc": "2.0", "method": "notifications/x"})");
}

}  // namespace
}  // namespace tavrik::mcp

namespace tavrik::mcp {
namespace {

TEST(SSESessionTest, ServesCallsAfterTheOpeningContextExpired) {
  FixtureServer server(R"({"mode": "sse", "protocol_version": "2024-11-05"})");
  ASSERT_GT(server.port(), 0);
  schema::Implementation client;
  client.name = "orvane-aide";
  client.version = "test";
  std::shared_ptr<Session> session;
  {
    auto [ctx, cancel] =
        WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto opened = Session::Open(
        ctx, std::make_unique<SSETransport>(server.URL("/sse"), Client()),
        client, nullptr);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // Carries the session out of the block, past the end of the context that opened it.
    session = *opened;
  }
  EXPECT_EQ(session->InitializeResult().protocolVersion, "2024-11-05");
  for (int i = 0; i < 2; i++) {
    auto [ctx, cancel] =
        WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto result = session->CallTool(ctx, "echo", R"({"n": 1})");
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(result->content.size(), 1u);
    EXPECT_EQ(result->content[0].text, R"({"n":1})");
    auto page = session->ListTools(ctx, "");
    ASSERT_TRUE(page.has_value()) << page.error().message();
  }
  ASSERT_TRUE(session->Close().has_value());
  // No MCP headers on this transport, and nothing sent at close.
  auto recs = server.Requests();
  // The GET, the handshake's two POSTs (initialize and its initialized notification) and two
  // rounds of a tool call and a listing: 1 + 2 + 4 = 7.
  ASSERT_EQ(recs.size(), 7u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.One("Mcp-Session-Id"), "<none>");
    EXPECT_EQ(r.One("Mcp-Protocol-Version"), "<none>");
  }
  EXPECT_EQ(recs.back().method, "POST");
}

}  // namespace
}  // namespace tavrik::mcp
