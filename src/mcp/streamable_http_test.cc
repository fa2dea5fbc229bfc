/*
 * Drives the streamable HTTP transport against a FixtureServer whose JSON argument scripts its
 * answers. A test builds the server, then an Observed, then the transport through NewTransport,
 * sends with SendRequest or SendNotification and takes the answers with ReceiveWithin. It then
 * compares results and error texts with the requests the server recorded and with the warnings and
 * waits that Observed collected. The order of declaration matters: the transport holds a pointer
 * to Observed's logger and a callback that refers to it, so Observed must be destroyed after the
 * transport. The last group puts a Session on top of the same transport and checks the whole
 * exchange from opening to closing.
 */
#include "mcp/streamable_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_testing.h"
#include "base/quote.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "mcp/session.h"

namespace tavrik::mcp {
namespace {

using http::testing::FixtureServer;
using http::testing::Recorded;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The environment lookup finds nothing for any name, so the variables of the machine running the
// tests cannot change how the client connects. Each call makes a separate client, so transports
// share no connections through it.
std::shared_ptr<http::RoundTripper> Client() {
  http::TransportOptions o;
  o.lookup_env = [](std::string_view) { return std::optional<std::string>(); };
  o.connect_timeout = std::chrono::seconds(10);
  return std::make_shared<http::Transport>(o);
}

// Collects what the transport warns about, and the GET attempts it delays.
struct Observed {
  // Guards `warnings` and `attempts`: the transport adds to them from the HTTP client's and the
  // timers' threads while the test thread reads them.
  std::mutex mu;
  std::vector<std::string> warnings;
  std::vector<int> attempts;
  // The callback keeps `this`, so an Observed must stay at its address for as long as a transport
  // may log to it. It is declared after the mutex and the vector it uses, so both exist before the
  // first line can come.
  logging::Logger logger{
      [this](std::string_view line) {
        std::lock_guard lock(mu);
        // The last character ends the line; cutting it lets the tests compare the bare text of the
        // warning.
        warnings.emplace_back(line.substr(0, line.size() - 1));
      },
      false};

  // Returns a copy made under the lock, so the caller can compare it while the transport goes on
  // adding warnings.
  std::vector<std::string> Warnings() {
    std::lock_guard lock(mu);
    return warnings;
  }
  // Holds the attempt numbers for which the transport asked the delay callback, in order. A wait
  // that the server's own retry value sets does not show up here.
  std::vector<int> Attempts() {
    std::lock_guard lock(mu);
    return attempts;
  }
};

// Makes a transport whose waits are a fixed `delay` instead of the growing random one: at the
// default of 1 ms, five reconnections wait about 5 ms in all. The retry limit stays at its default
// of 5, which the counts and error texts of the reconnection tests rely on. `seen` must outlive
// the returned transport.
std::unique_ptr<StreamableHTTPTransport> NewTransport(
    const FixtureServer& server, Observed& seen,
    Clock::duration delay = std::chrono::milliseconds(1),
    std::string path = "/mcp") {
  StreamableHTTPOptions o;
  o.logger = &seen.logger;
  // `delay` is captured by value because the callback is used after this function has returned;
  // `seen` is captured by reference so that the test sees the recorded attempts.
  o.delay = [&seen, delay](int attempt) {
    std::lock_guard lock(seen.mu);
    seen.attempts.push_back(attempt);
    return delay;
  };
  return std::make_unique<StreamableHTTPTransport>(server.URL(path), Client(),
                                                   o);
}

// The id goes in twice and both must agree: inside the JSON and as its own JSON text beside it, so
// 7 gives `"id":7` and "7". Success means that the headers of the answer were accepted; the
// response itself is taken with Receive afterwards.
Status SendRequest(Transport& t, int id, std::string_view method,
                   const Context& ctx = Context::Background()) {
  std::string json = StrCat(R"({"jsonrpc":"2.0","id":)", id, R"(,"method":")",
                            method, R"(","params":{}})");
  std::string id_text = StrCat(id);
  return t.Send(ctx, Message{Message::Kind::kRequest, json, method, id_text});
}

// A notification has no id, hence the empty id text, and nothing is to be received for it.
Status SendNotification(Transport& t, std::string_view method) {
  std::string json =
      StrCat(R"({"jsonrpc":"2.0","method":")", method, R"(","params":{}})");
  return t.Send(Context::Background(),
                Message{Message::Kind::kNotification, json, method, ""});
}

// Receive(), bounded: a transport that never answers fails the test instead
// of hanging it.
Result<std::string> ReceiveWithin(
    Transport& t, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Receive blocks, so it runs on a thread of its own while this one watches the clock. On a
  // timeout the transport is closed, which makes the pending Receive return kEndOfStream; without
  // that, the get() below would wait for good.
  auto f = std::async(std::launch::async, [&t] { return t.Receive(); });
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "Receive did not return";
    (void)t.Close();
  }
  return f.get();
}

// Waits until the transport has failed and returns its failure, probing
// with notifications, which go out for as long as it has not; success when
// `limit` passes first.
Status FailureWithin(Transport& t,
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Asks through Send and not through Receive, so messages that came before the failure stay
  // queued for the test to read. The deadline is looked at after each probe, with 10 ms between
  // probes.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Status st = SendNotification(t, "notifications/probe");
    if (!st || std::chrono::steady_clock::now() > deadline) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Stands in for the server's initialize result where a test calls Initialized directly. The
// version is what later requests carry in Mcp-Protocol-Version.
schema::InitializeResult Revision(std::string version) {
  schema::InitializeResult r;
  r.protocolVersion = std::move(version);
  return r;
}

// Finds the JSON-RPC method by plain text search: it skips the 10 characters of `"method":"` and
// takes what comes before the next quote, so `"method":"tools/list","params"` gives tools/list. It
// needs the compact form, without a space after the colon. A body without that text, such as the
// empty one of a GET or DELETE, gives "".
std::string RPCMethod(const Recorded& r) {
  auto pos = r.body.find("\"method\":\"");
  if (pos == std::string::npos) return "";
  pos += 10;
  return r.body.substr(pos, r.body.find('"', pos) - pos);
}

TEST(ReconnectDelayTest, Formula) {
  using std::chrono::milliseconds;
  struct Case {
    int attempt;
    double unit;
    milliseconds want;
  };
  // The expected values are cut, not rounded, to whole milliseconds: attempt 5 is 1.5^4 = 5.0625
  // s, so 5062. Attempt 10 would be 1.5^9, about 38.4 s, and is held at 30 s. The limit applies
  // before the random part is added, so a draw of 0.5 makes it 30 + 15 = 45 s. Attempt 40 checks
  // that a huge power still ends at the limit.
  const Case cases[] = {
      {0, 0.9, milliseconds(0)},      {1, 0.0, milliseconds(1000)},
      {1, 0.5, milliseconds(1500)},   {2, 0.0, milliseconds(1500)},
      {3, 0.0, milliseconds(2250)},   {5, 0.0, milliseconds(5062)},
      {9, 0.0, milliseconds(25628)},  {10, 0.0, milliseconds(30000)},
      {10, 0.5, milliseconds(45000)}, {40, 0.0, milliseconds(30000)},
  };
  for (const Case& c : cases) {
    // The draw is shown times ten as a whole number, so the case {10, 0.5} is traced as "10 5".
    SCOPED_TRACE(StrCat(c.attempt, " ", static_cast<int>(c.unit * 10)));
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(
                  ReconnectDelay(c.attempt, c.unit)),
              c.want);
  }
}

// Follows one session from the first request to the DELETE and checks the headers of each step.
// The initialize request can carry neither a session id nor a version: the id comes with its
// answer, and the version is stored by Initialized.
TEST(StreamableHTTPTest, HeadersOfASessionsRequests) {
  FixtureServer server(R"({"session_id": "s-1"})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  ASSERT_TRUE(t->Start(Context::Background()).has_value());
  ASSERT_TRUE(SendRequest(*t, 1, "initialize").has_value());
  auto init = ReceiveWithin(*t);
  ASSERT_TRUE(init.has_value()) << init.error().message();
  EXPECT_THAT(*init, ::testing::HasSubstr(R"("id": 1)"));
  // Returns once the headers of the GET's answer are in, so the server has recorded the GET before
  // the notification below is sent. The fixed order of the expected table depends on this.
  ASSERT_TRUE(t->Initialized(Context::Background(), Revision("2025-06-18"))
                  .has_value());
  ASSERT_TRUE(SendNotification(*t, "notifications/initialized").has_value());
  ASSERT_TRUE(SendRequest(*t, 2, "tools/list").has_value());
  ASSERT_TRUE(ReceiveWithin(*t).has_value());
  ASSERT_TRUE(t->Close().has_value());

  // Read after Close, which sends the DELETE and waits for the transport's exchanges, so the list
  // no longer grows.
  auto recs = server.Requests();
  ASSERT_EQ(recs.size(), 5u);
  struct Want {
    const char* method;
    const char* rpc;
    const char* accept;
    const char* content_type;
    const char* version;
    const char* session;
  };
  const Want want[] = {
      {"POST", "initialize", "application/json, text/event-stream",
       "application/json", "<none>", "<none>"},
      {"GET", "", "text/event-stream", "<none>", "2025-06-18", "s-1"},
      {"POST", "notifications/initialized",
       "application/json, text/event-stream", "application/json", "2025-06-18",
       "s-1"},
      {"POST", "tools/list", "application/json, text/event-stream",
       "application/json", "2025-06-18", "s-1"},
      {"DELETE", "", "<none>", "<none>", "2025-06-18", "s-1"},
  };
  for (size_t i = 0; i < recs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].method, want[i].method);
    EXPECT_EQ(recs[i].path, "/mcp");
    EXPECT_EQ(RPCMethod(recs[i]), want[i].rpc);
    EXPECT_EQ(recs[i].One("Accept"), want[i].accept);
    EXPECT_EQ(recs[i].One("Content-Type"), want[i].content_type);
    EXPECT_EQ(recs[i].One("Mcp-Protocol-Version"), want[i].version);
    EXPECT_EQ(recs[i].One("Mcp-Session-Id"), want[i].session);
    EXPECT_EQ(recs[i].One("Last-Event-ID"), "<none>");
  }
  EXPECT_THAT(seen.Warnings(), IsEmpty());
}

// Checks both sides of each error status: the error of the refused request, and what becomes of
// the session after it. The statuses marked as not fatal carry kRejected and leave the session
// usable; the others become the transport's lasting failure.
TEST(StreamableHTTPTest, StatusTableOfAPost) {
  struct Case {
    int status;
    std::string want;
    bool fatal;
  };
  const Case cases[] = {
      {401, R"(sending "tools/call": Unauthorized)", true},
      {403, R"(sending "tools/call": Forbidden)", true},
      {418, R"(sending "tools/call": I'm a teapot)", true},
      {301, R"(sending "tools/call": Moved Permanently)",
       true},  // no Location: not followed
      {404,
       R"(sending "tools/call": failed to connect (session ID: s-1): session not found)",
       true},
      {429, R"(rejected by transport: sending "tools/call": Too Many Requests)",
       false},
      {500,
       R"(rejected by transport: sending "tools/call": Internal Server Error)",
       false},
      {502, R"(rejected by transport: sending "tools/call": Bad Gateway)",
       false},
      {503,
       R"(rejected by transport: sending "tools/call": Service Unavailable)",
       false},
      {504, R"(rejected by transport: sending "tools/call": Gateway Timeout)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The rule applies to the first tools/call alone, so request 3 gets an ordinary answer if the
    // session has survived request 2.
    FixtureServer server(StrCat(
        R"({"session_id": "s-1", "rules": [{"rpc": "tools/call", "nth": 1, "status": )",
        c.status, R"(, "body": "no"}]})"));
    ASSERT_GT(server.port(), 0);
    Observed seen;
    auto t = NewTransport(server, seen);
    // Comes first so that the transport knows the session id s-1, which the text of the 404 case
    // names.
    ASSERT_TRUE(SendRequest(*t, 1, "initialize").has_value());
    ASSERT_TRUE(ReceiveWithin(*t).has_value());

    auto st = SendRequest(*t, 2, "tools/call");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    // kRejected is the mark by which a caller tells a refused message from a failed session, so it
    // must be present exactly when the case is not fatal.
    EXPECT_EQ(Is(st.error(), kRejected), !c.fatal);
    EXPECT_EQ(Is(st.error(), kSessionNotFound), c.status == 404);

    auto next = SendRequest(*t, 3, "tools/call");
    if (c.fatal) {
      // The session has failed: everything after reports the same failure.
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().message(), c.want);
      // Receive reports the same failure as Send, so a reader that sends nothing also learns that
      // the session is over.
      auto received = ReceiveWithin(*t);
      ASSERT_FALSE(received.has_value());
      EXPECT_EQ(received.error().message(), c.want);
    } else {
      ASSERT_TRUE(next.has_value()) << next.error().message();
      auto received = ReceiveWithin(*t);
      ASSERT_TRUE(received.has_value()) << received.error().message();
      EXPECT_THAT(*received, ::testing::HasSubstr(R"("id": 3)"));
    }
    ASSERT_TRUE(t->Close().has_value());
    // A server that said the session is gone gets no DELETE.
    auto recs = server.Requests();
    // Other fatal statuses still end with a DELETE, since the server has not said that it dropped
    // the session.
    EXPECT_EQ(recs.back().method, c.status == 404 ? "POST" : "DELETE");
  }
}

TEST(StreamableHTTPTest, NetworkFailureOfAPostLeavesTheSessionUsable) {
  // The first tools/call is redirected to a port nobody listens on.
  int closed = http::testing::ClosedPort();
  FixtureServer server(StrCat(
      R"({"rules": [{"rpc": "tools/call", "nth": 1, "redirect": "http://127.0.0.1:)",
      closed, R"(/mcp"}]})"));
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  auto st = SendRequest(*t, 1, "tools/call");
  ASSERT_FALSE(st.has_value());
  // The label comes before "rejected by transport" here, while a refusing status puts it after.
  // The text names the address the request was sent to, not the target of the redirect; the
  // redirect's port appears in the cause.
  EXPECT_THAT(st.error().message(),
              MatchesRegex(StrCat(
                  R"(sending "tools/call": rejected by transport: Post ")",
                  server.URL(), R"(": Failed to connect to 127\.0\.0\.1 port )",
                  closed, " .*")));
  ASSERT_TRUE(SendRequest(*t, 2, "tools/call").has_value());
  auto received = ReceiveWithin(*t);
  ASSERT_TRUE(received.has_value()) << received.error().message();
  EXPECT_THAT(*received, ::testing::HasSubstr(R"("id": 2)"));
}

// The server takes the request and sends no headers, so the deadline of 300 ms ends the wait
// inside Send. The error names the deadline and still matches kDeadlineExceeded through its
// wrapping, so a caller can recognise its own time limit.
TEST(StreamableHTTPTest, ContextEndingDuringThePostIsTheCallersOwn) {
  FixtureServer server(
      R"({"rules": [{"rpc": "tools/call", "nth": 1, "hang": true}]})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto st = SendRequest(*t, 1, "tools/call", ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            StrCat(R"(sending "tools/call": rejected by transport: Post )",
                   Quote(server.URL()), ": context deadline exceeded"));
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
  // The server must see its connection go: the abandoned exchange is stopped, not left waiting in
  // the background.
  EXPECT_TRUE(server.WaitForCount("\"disconnect\"", 1));
  // The hanging rule was for the first tools/call, so this one is answered, which shows that the
  // caller's deadline did not fail the session.
  ASSERT_TRUE(SendRequest(*t, 2, "tools/call").has_value());
  ASSERT_TRUE(ReceiveWithin(*t).has_value());
}

TEST(StreamableHTTPTest, ChangedSessionIDFailsTheSession) {
  FixtureServer server(
      R"({"session_id": "first", "rules": [{"rpc": "tools/list", "session_id": "second",
      "body": "$response"}]})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  ASSERT_TRUE(SendRequest(*t, 1, "initialize").has_value());
  ASSERT_TRUE(ReceiveWithin(*t).has_value());
  // The session id is read from the headers of the answer, so the mismatch comes back from Send
  // itself and the message in the body does not count as received.
  auto st = SendRequest(*t, 2, "tools/list");
  ASSERT_FALSE(st.has_value());
  const std::string want = R"(mismatching session IDs "first" and "second")";
  EXPECT_EQ(st.error().message(), want);
  auto next = SendRequest(*t, 3, "tools/call");
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message(), want);
  // The stored id stays the first one.
  ASSERT_TRUE(t->Close().has_value());
  EXPECT_EQ(server.Requests().back().One("Mcp-Session-Id"), "first");
}

// Receive gives the same message whether the response came as a JSON body or as an event. The text
// is handed on as the server wrote it, which is why the expected part has spaces after its colons.
TEST(StreamableHTTPTest, AnswersAsJSONOrEventStream) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    FixtureServer server(stream ? R"({"stream": true})" : R"({})");
    ASSERT_GT(server.port(), 0);
    Observed seen;
    auto t = NewTransport(server, seen);
    ASSERT_TRUE(SendRequest(*t, 7, "tools/list").has_value());
    auto got = ReceiveWithin(*t);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(*got, ::testing::HasSubstr(
                          R"("id": 7, "result": {"tools": [{"name": "echo")"));
  }
}

TEST(StreamableHTTPTest, StreamCarriesServerMessagesBeforeTheResponse) {
  // Of these events two reach the reader: the progress notification and the response. An event of
  // another type is skipped, and one with nothing but a retry value carries no message. The server
  // keeps the stream open at the end, so the disconnect awaited below has to come from the
  // transport.
  FixtureServer server(R"({"rules": [{"rpc": "tools/call", "events": [
      {"notify": "notifications/progress"},
      {"event": "other", "data": "{\"not\": \"for us\"}"},
      {"retry": 10},
      {"response": true},
      {"notify": "notifications/after"}], "end": "hang"}]})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  ASSERT_TRUE(SendRequest(*t, 4, "tools/call").has_value());
  auto first = ReceiveWithin(*t);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(
      *first,
      R"({"jsonrpc": "2.0", "method": "notifications/progress", "params": {}})");
  auto second = ReceiveWithin(*t);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_THAT(*second, ::testing::HasSubstr(R"("id": 4, "result")"));
  // The stream is finished with its response: the connection is dropped and
  // what follows is not read.
  EXPECT_TRUE(server.WaitForCount("\"disconnect\"", 1));
}

TEST(StreamableHTTPTest, UnsupportedContentType) {
  // The parameter after the semicolon is dropped before the type is reported, so the error says
  // "text/html". The rule has no `nth`, so the request that follows uses tools/list to stay clear
  // of it.
  FixtureServer server(
      R"({"rules": [{"rpc": "tools/call", "content_type": "text/html; charset=utf-8",
      "body": "<html>"}]})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  auto st = SendRequest(*t, 1, "tools/call");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            R"(sending "tools/call": unsupported content type "text/html")");
  // Only that request failed.
  ASSERT_TRUE(SendRequest(*t, 2, "tools/list").has_value());
  ASSERT_TRUE(ReceiveWithin(*t).has_value());
}

TEST(StreamableHTTPTest, NonCallAnswers) {
  struct Case {
    int status;
    std::vector<std::string> warnings;
  };
  // 202 and 204 are the quiet answers to a message that expects no response. Another success
  // status is accepted as well, but with one warning.
  const Case cases[] = {
      {202, {}},
      {204, {}},
      {200, {"unexpected status code 200 from non-call"}},
      {201, {"unexpected status code 201 from non-call"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FixtureServer server(
        StrCat(R"({"rules": [{"rpc": "notifications/initialized", "status": )",
               c.status, "}]}"));
    ASSERT_GT(server.port(), 0);
    Observed seen;
    auto t = NewTransport(server, seen);
    ASSERT_TRUE(SendNotification(*t, "notifications/initialized").has_value());
    // An answer to a server's request goes the same way.
    std::string reply = R"({"jsonrpc":"2.0","id":"s1","result":{}})";
    auto st = t->Send(Context::Background(),
                      Message{Message::Kind::kResponse, reply, "", "\"s1\""});
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // Compares the whole list, so it also shows that the reply sent second, which the rule does
    // not match, added no warning.
    EXPECT_EQ(seen.Warnings(), c.warnings);
  }
}

// A response has no method to name, so the label of the failed step uses the id text instead: "12"
// becomes "#12".
TEST(StreamableHTTPTest, ResponseSendingStepNamesTheID) {
  FixtureServer server(R"({"rules": [{"method": "POST", "status": 400}]})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  std::string reply = R"({"jsonrpc":"2.0","id":12,"result":{}})";
  auto st = t->Send(Context::Background(),
                    Message{Message::Kind::kResponse, reply, "", "12"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "sending jsonrpc response #12: Bad Request");
}

TEST(StreamableHTTPTest, StandaloneStreamAnswers) {
  struct Case {
    const char* name;
    std::string get;
    std::vector<std::string> warnings;
    std::string failure;  // "" when the session goes on
  };
  // The order of the checks shows in these cases. A 405 is the quiet way to offer no stream. Next
  // comes the content type: with a wrong one even a 500 gives just a warning, and the session goes
  // on without the stream. With an event stream type the status decides: 404 is taken like 405 but
  // with a warning, while 500 and 303 fail the session. A missing type is printed as nothing,
  // hence the two spaces in that text.
  const Case cases[] = {
      {"405", R"({"status": 405})", {}, ""},
      {"404 event stream",
       R"({"status": 404, "events": []})",
       {"got 404 instead of 405 for standalone SSE stream"},
       ""},
      {"404 plain",
       R"({"status": 404, "body": "no"})",
       {"got Content-Type text/plain instead of text/event-stream for "
        "standalone SSE stream"},
       ""},
      {"200 html",
       R"({"content_type": "text/html", "body": "<p>"})",
       {"got Content-Type text/html instead of text/event-stream for "
        "standalone SSE stream"},
       ""},
      {"200 no type",
       R"({"status": 200})",
       {"got Content-Type  instead of text/event-stream for standalone SSE "
        "stream"},
       ""},
      {"500 event stream",
       R"({"status": 500, "events": []})",
       {},
       "rejected by transport: standalone SSE stream: Internal Server Error"},
      {"500 plain",
       R"({"status": 500, "body": "x"})",
       {"got Content-Type text/plain instead of text/event-stream for "
        "standalone SSE stream"},
       ""},
      {"303 event stream",
       R"({"status": 303, "events": []})",
       {},
       "standalone SSE stream: See Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureServer server(
        StrCat(R"({"session_id": "abc", "get": )", c.get, "}"));
    ASSERT_GT(server.port(), 0);
    Observed seen;
    auto t = NewTransport(server, seen);
    ASSERT_TRUE(SendRequest(*t, 1, "initialize").has_value());
    ASSERT_TRUE(ReceiveWithin(*t).has_value());
    ASSERT_TRUE(t->Initialized(Context::Background(), Revision("2025-11-25"))
                    .has_value());
    // Initialized reports success even when its stream was refused, so the next Send is where a
    // failure first shows. Initialized has already waited for the headers, so the outcome is
    // settled by now and the test needs no polling.
    auto st = SendNotification(*t, "notifications/initialized");
    EXPECT_EQ(seen.Warnings(), c.warnings);
    if (c.failure.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      ASSERT_TRUE(SendRequest(*t, 2, "tools/list").has_value());
      ASSERT_TRUE(ReceiveWithin(*t).has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.failure);
      auto received = ReceiveWithin(*t);
      ASSERT_FALSE(received.has_value());
      EXPECT_EQ(received.error().message(), c.failure);
    }
    ASSERT_TRUE(t->Close().has_value());
  }
}

// No initialize request is sent: Initialized alone opens the stream. The server leaves it open
// after one event, so it is still live when Close is called.
TEST(StreamableHTTPTest, StandaloneStreamDeliversServerMessages) {
  FixtureServer server(
      R"({"get": {"events": [{"id": "g1", "notify": "notifications/tools/list_changed"}],
      "end": "hang"}})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  ASSERT_TRUE(t->Initialized(Context::Background(), Revision("2025-11-25"))
                  .has_value());
  auto got = ReceiveWithin(*t);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(
      *got,
      R"({"jsonrpc": "2.0", "method": "notifications/tools/list_changed", "params": {}})");
  // Closing stops the stream: the server sees its connection go.
  ASSERT_TRUE(t->Close().has_value());
  EXPECT_TRUE(server.WaitForCount("\"disconnect\"", 1));
  // Needs no time limit: the one message has been taken and the transport is closed, so Receive
  // has nothing left to wait for.
  auto end = t->Receive();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), kEndOfStream));
}

TEST(StreamableHTTPTest,
     StandaloneStreamEndingWithoutProgressFailsAtTheSixthEnd) {
  // The event has no id. Each stream delivers a message, yet without a new event id this does not
  // count as progress, so the ends add up until the limit of 5 is passed.
  FixtureServer server(
      R"({"get": {"events": [{"notify": "notifications/message"}]}})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  ASSERT_TRUE(t->Initialized(Context::Background(), Revision("2025-11-25"))
                  .has_value());
  const std::string want =
      "standalone SSE stream: exceeded 5 retries without progress (session ID: "
      ")";
  // Messages that came before the failure are handed out first, so the loop drains them until the
  // error appears. The session id in the text is empty because no answer gave one.
  for (;;) {
    auto got = ReceiveWithin(*t);
    if (!got.has_value()) {
      EXPECT_EQ(got.error().message(), want);
      break;
    }
  }
  // One opening GET and five reconnections make 6. Each of those reconnections gets through at its
  // first try, so the attempt number starts at 1 each time and does not climb.
  size_t gets = 0;
  for (const Recorded& r : server.Requests()) gets += r.method == "GET";
  EXPECT_EQ(gets, 6u);
  // The first GET does not wait; each reconnection waits as its attempt says.
  EXPECT_THAT(seen.Attempts(), ElementsAre(1, 1, 1, 1, 1));
}

TEST(StreamableHTTPTest, StandaloneStreamWithNewIdsKeepsGoing) {
  // "$seq" gives each stream a new event id: e1, e2 and so on. A new id counts as progress and
  // clears the count of fruitless ends, so the stream can end more than five times without failing
  // the session.
  FixtureServer server(
      R"({"get": {"events": [{"id": "$seq", "notify": "notifications/message"}]}})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  ASSERT_TRUE(t->Initialized(Context::Background(), Revision("2025-11-25"))
                  .has_value());
  for (int i = 0; i < 9; i++) ASSERT_TRUE(ReceiveWithin(*t).has_value());
  // Nine messages mean at least nine streams, well past the limit of 5; the accepted notification
  // shows that the session has not failed.
  ASSERT_TRUE(SendNotification(*t, "notifications/initialized").has_value());
  ASSERT_TRUE(t->Close().has_value());
  auto recs = server.Requests();
  // Each stream carries one message, so nine GETs were recorded before the notification was sent.
  // Records 0 to 8 are therefore all GETs, and record n asks to go on after event e<n>.
  ASSERT_GE(recs.size(), 9u);
  // Each reconnection resumes after the last id seen.
  EXPECT_EQ(recs[0].One("Last-Event-ID"), "<none>");
  EXPECT_EQ(recs[1].One("Last-Event-ID"), "e1");
  EXPECT_EQ(recs[8].One("Last-Event-ID"), "e8");
}

TEST(StreamableHTTPTest, RequestStreamWithoutIdsEndingEarly) {
  // The stream ends after a progress event without an id. With no id there is nothing to resume
  // from, so the transport itself must answer the request, or its caller would wait for good.
  FixtureServer server(
      R"({"rules": [{"rpc": "tools/call", "events": [{"notify": "notifications/progress"}]}]})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  ASSERT_TRUE(SendRequest(*t, 5, "tools/call").has_value());
  ASSERT_TRUE(ReceiveWithin(*t).has_value());
  auto got = ReceiveWithin(*t);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The transport wrote this message, as the compact form shows; the fixture's own messages have
  // spaces. It repeats the id of the request, and its code is JSON-RPC's internal error.
  EXPECT_EQ(
      *got,
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"request terminated without response"}})");
  // No resumption was tried.
  EXPECT_EQ(server.Requests().size(), 1u);
  // Losing one stream costs that request alone; the session takes the next one.
  ASSERT_TRUE(SendRequest(*t, 6, "tools/list").has_value());
}

TEST(StreamableHTTPTest, RequestStreamWithIdsIsResumed) {
  // The POST's stream ends after event e1 without the response. The transport then asks by GET for
  // what follows e1, and the response to request 3 arrives on that second stream.
  FixtureServer server(R"({
      "rules": [{"rpc": "tools/call", "events": [{"id": "e1", "notify": "notifications/progress"}]}],
      "get": {"events": [{"id": "e2", "response": true}], "end": "hang"}})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  ASSERT_TRUE(SendRequest(*t, 3, "tools/call").has_value());
  ASSERT_TRUE(ReceiveWithin(*t).has_value());
  auto got = ReceiveWithin(*t);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ::testing::HasSubstr(R"("id": 3, "result")"));
  auto recs = server.Requests();
  // The server would hold the GET open, but the response completes the request, so there is no
  // further reconnection.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].method, "GET");
  EXPECT_EQ(recs[1].One("Last-Event-ID"), "e1");
  EXPECT_EQ(recs[1].One("Accept"), "text/event-stream");
  EXPECT_THAT(seen.Attempts(), ElementsAre(1));
}

TEST(StreamableHTTPTest, ServerRetryReplacesTheFirstWait) {
  struct Case {
    const char* name;
    int retry;  // milliseconds
  };
  // 0 asks for a reconnection at once; it is a wait like any other, not
  // "no advice".
  const Case cases[] = {{"some milliseconds", 20}, {"zero", 0}};
  // The event has an id and a retry value but no data, so it gives the reader nothing and the
  // first message received is the response. If the server's value were ignored, the wait of one
  // hour would run into ReceiveWithin's 20 seconds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureServer server(StrCat(R"({
        "rules": [{"rpc": "tools/call", "events": [{"id": "e1", "retry": )",
                                c.retry, R"(}]}],
        "get": {"events": [{"id": "e2", "response": true}]}})"));
    ASSERT_GT(server.port(), 0);
    Observed seen;
    // Without the server's retry the reconnection would wait an hour.
    auto t = NewTransport(server, seen, std::chrono::hours(1));
    ASSERT_TRUE(SendRequest(*t, 3, "tools/call").has_value());
    auto got = ReceiveWithin(*t);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(*got, ::testing::HasSubstr(R"("id": 3, "result")"));
    // The delay callback was not asked at all: the server's value takes its place for the first
    // wait.
    EXPECT_THAT(seen.Attempts(), IsEmpty());
    auto recs = server.Requests();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].One("Last-Event-ID"), "e1");
  }
}

TEST(StreamableHTTPTest, ReconnectionAnsweredWithAnErrorStatusFailsTheSession) {
  // The GET rule answers the reconnection with 404, which here means that the session is gone. The
  // failure keeps the label of the request whose stream was being resumed, so it reads as a failed
  // tools/call.
  FixtureServer server(R"({"session_id": "s9",
      "rules": [{"rpc": "tools/call", "events": [{"id": "e1", "notify": "notifications/progress"}]}],
      "get": {"status": 404, "body": "gone"}})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  ASSERT_TRUE(SendRequest(*t, 1, "initialize").has_value());
  ASSERT_TRUE(ReceiveWithin(*t).has_value());
  ASSERT_TRUE(SendRequest(*t, 2, "tools/call").has_value());
  const std::string gone =
      R"(sending "tools/call": failed to connect (session ID: s9): session not found)";
  // The progress event comes before the reconnection that fails the
  // session, and stays readable after the failure.
  Status failed = FailureWithin(*t);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), gone);
  auto progress = ReceiveWithin(*t);
  ASSERT_TRUE(progress.has_value()) << progress.error().message();
  EXPECT_THAT(*progress, ::testing::HasSubstr("notifications/progress"));
  auto got = ReceiveWithin(*t);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), gone);
  ASSERT_TRUE(t->Close().has_value());
  for (const Recorded& r : server.Requests()) {
    EXPECT_NE(r.method, "DELETE");  // none for a gone session
  }
}

TEST(StreamableHTTPTest, ReconnectionThatKeepsFailingAtTheNetworkLevel) {
  int closed = http::testing::ClosedPort();
  // The GET is redirected to a port without a listener, so each attempt reaches the server, is
  // recorded there, and then fails to connect.
  FixtureServer server(StrCat(R"({"get": {"redirect": "http://127.0.0.1:)",
                              closed, R"(/mcp"}})"));
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  ASSERT_TRUE(t->Initialized(Context::Background(), Revision("2025-11-25"))
                  .has_value());
  // Initialized came back with success only after the attempts were used up; the failure they left
  // behind is reported here.
  auto st = SendNotification(*t, "notifications/initialized");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(
      st.error().message(),
      MatchesRegex(StrCat(
          R"(standalone SSE request failed \(session ID: \): connection failed after 5 )",
          R"(attempts: Get ")", server.URL(),
          R"(": Failed to connect to 127\.0\.0\.1 port )", closed, " .*")));
  // Attempt 0 and then attempts 1 to 5.
  EXPECT_THAT(seen.Attempts(), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(server.Requests().size(), 6u);
}

TEST(StreamableHTTPTest, StandaloneReconnectionThatKeepsFailing) {
  int closed = http::testing::ClosedPort();
  // The first GET gets a stream with event g1; the later ones get the list's last entry, the
  // redirect to a closed port. The stream once worked, so the error says "failed to reconnect",
  // unlike that of a stream that could not be opened at all.
  FixtureServer server(StrCat(
      R"({"session_id": "z", "get": [{"events": [{"id": "g1", "notify": "notifications/message"}]},
      {"redirect": "http://127.0.0.1:)",
      closed, R"(/mcp"}]})"));
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  ASSERT_TRUE(SendRequest(*t, 1, "initialize").has_value());
  ASSERT_TRUE(ReceiveWithin(*t).has_value());
  ASSERT_TRUE(t->Initialized(Context::Background(), Revision("2025-11-25"))
                  .has_value());
  Result<std::string> got;
  // Takes the message of the first stream, then blocks until the reconnections have run out and
  // the failure arrives.
  do {
    got = ReceiveWithin(*t);
  } while (got.has_value());
  EXPECT_THAT(
      got.error().message(),
      MatchesRegex(StrCat(
          R"(standalone SSE stream: failed to reconnect \(session ID: z\): connection failed )",
          R"(after 5 attempts: Get ")", server.URL(),
          R"(": Failed to connect to 127\.0\.0\.1 )", R"(port )", closed,
          " .*")));
  // Counting starts at 1 here because the first stream was opened successfully, so five GETs fail
  // in all and not six.
  EXPECT_THAT(seen.Attempts(), ElementsAre(1, 2, 3, 4, 5));
  auto recs = server.Requests();
  ASSERT_EQ(recs.size(), 7u);  // initialize, the stream, five reconnections
  // The first and the last reconnection both name g1: a failed attempt must not lose the place in
  // the stream.
  EXPECT_EQ(recs[2].One("Last-Event-ID"), "g1");
  EXPECT_EQ(recs[6].One("Last-Event-ID"), "g1");
}

// The server accepts the GET but sends no headers, so Initialized would block without end. It runs
// on its own thread so that Close can be called meanwhile.
TEST(StreamableHTTPTest, CloseEndsTheWaitForTheStandaloneStreamsHeaders) {
  FixtureServer server(R"({"get": {"hang": true}})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  auto initialized = std::async(std::launch::async, [&] {
    return t->Initialized(Context::Background(), Revision("2025-11-25"));
  });
  // Waits until the server has seen the GET, so that Close meets a request under way and not one
  // that has yet to start.
  ASSERT_TRUE(server.WaitForCount("\"GET\"", 1));
  ASSERT_TRUE(t->Close().has_value());
  ASSERT_EQ(initialized.wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  // Being ended by Close is not reported as an error of the handshake.
  EXPECT_TRUE(initialized.get().has_value());
  EXPECT_TRUE(server.WaitForCount("\"disconnect\"", 1));
}

TEST(StreamableHTTPTest, CloseStopsAReconnectionWait) {
  FixtureServer server(
      R"({"get": [{"events": [{"id": "g1", "notify": "notifications/message"}]}, {"status": 405}]})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen, std::chrono::hours(1));
  ASSERT_TRUE(t->Initialized(Context::Background(), Revision("2025-11-25"))
                  .has_value());
  ASSERT_TRUE(ReceiveWithin(*t).has_value());
  // The stream has ended; the transport now waits an hour to reconnect.
  auto start = Clock::now();
  // The limit of 20 seconds is far below the hour of the pending wait, so passing it means that
  // Close cut the timer short. Close also waits for work under way to finish, which is why a timer
  // left running would hold it up.
  auto closed = std::async(std::launch::async, [&] { return t->Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  EXPECT_TRUE(closed.get().has_value());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(StreamableHTTPTest, BadStreamsFailTheSession) {
  struct Case {
    const char* name;
    const char* events;
    std::string want;
  };
  // The streams stay open after these events, so the failure comes from the content and not from
  // an ending. `[1, 2]` is read as a batch whose elements are not objects, and `[]` as a batch
  // with nothing in it; both are errors. In the last case a sound message comes before the bad
  // line and is still delivered.
  const Case cases[] = {
      {"not JSON", R"([{"data": "not json"}])",
       "standalone SSE stream: failed to decode event: syntax error at offset "
       "0"},
      {"not JSON-RPC", R"([{"data": "[1, 2]"}])",
       "standalone SSE stream: failed to decode event: invalid message: number "
       "instead of an object"},
      {"empty batch", R"([{"data": "[]"}])",
       "standalone SSE stream: failed to decode event: invalid message: empty "
       "batch"},
      {"malformed line",
       R"([{"raw": "data: {\"jsonrpc\": \"2.0\", \"method\": \"m\"}\n\ngarbage\n"}])",
       "standalone SSE stream: malformed line in SSE stream: \"garbage\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureServer server(
        StrCat(R"({"get": {"events": )", c.events, R"(, "end": "hang"}})"));
    ASSERT_GT(server.port(), 0);
    Observed seen;
    auto t = NewTransport(server, seen);
    ASSERT_TRUE(t->Initialized(Context::Background(), Revision("2025-11-25"))
                    .has_value());
    // Messages before the fault may come first.
    Result<std::string> got;
    // One call is enough for the first three cases; the last one gives its valid message and then
    // the error.
    do {
      got = ReceiveWithin(*t);
    } while (got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(StreamableHTTPTest, FailedInitializeGetsOnlyADeleteWithoutSessionHeaders) {
  // The refused answer offers a session id too, but an id is not taken over from a failed
  // initialize. The closing DELETE is still sent, as 401 does not say that the session is gone,
  // and it carries neither header.
  FixtureServer server(
      R"({"session_id": "never", "rules": [{"rpc": "initialize", "status": 401}]})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  auto st = SendRequest(*t, 1, "initialize");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(sending "initialize": Unauthorized)");
  ASSERT_TRUE(t->Close().has_value());
  auto recs = server.Requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].method, "DELETE");
  EXPECT_EQ(recs[1].One("Mcp-Session-Id"), "<none>");
  EXPECT_EQ(recs[1].One("Mcp-Protocol-Version"), "<none>");
}

TEST(StreamableHTTPTest, CancelledCallDropsItsStreamButNotTheSession) {
  FixtureServer server(
      R"({"rules": [{"rpc": "tools/call", "nth": 1, "events": [], "end": "hang"}]})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto t = NewTransport(server, seen);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The server sends headers and no events, so Send succeeds while the answer is still being read.
  // The context covers that reading as well, so cancelling it now must drop the stream.
  ASSERT_TRUE(SendRequest(*t, 1, "tools/call", ctx).has_value());
  cancel();
  // Waiting for the disconnect makes sure that the cancellation has taken effect before the next
  // request goes out.
  EXPECT_TRUE(server.WaitForCount("\"disconnect\"", 1));
  ASSERT_TRUE(SendRequest(*t, 2, "tools/call").has_value());
  auto got = ReceiveWithin(*t);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Nothing about the abandoned call: no synthetic error, straight the answer.
  EXPECT_THAT(*got, ::testing::HasSubstr(R"("id": 2, "result")"));
}

TEST(StreamableHTTPTest, CloseReportsAFailedDelete) {
  // A DELETE that fails at the network level is the close's error; its
  // status is not looked at.
  Observed seen;
  // The server answers the DELETE with 500, and Close still succeeds, because an answer of any
  // status shows that the request got through.
  FixtureServer refusing(R"({"delete": {"status": 500}})");
  auto t2 = NewTransport(refusing, seen);
  EXPECT_TRUE(t2->Close().has_value());
  int closed = http::testing::ClosedPort();
  // Nothing listens on this port, so the DELETE cannot even connect. Close sends it although the
  // transport has sent nothing before.
  StreamableHTTPTransport t3(StrCat("http://127.0.0.1:", closed, "/mcp"),
                             Client());
  auto st = t3.Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(),
              MatchesRegex(StrCat(R"(Delete "http://127\.0\.0\.1:)", closed,
                                  R"(/mcp": .*)")));
}

}  // namespace
}  // namespace tavrik::mcp

namespace tavrik::mcp {
namespace {

schema::Implementation Client2() {
  schema::Implementation c;
  c.name = "orvane-aide";
  c.title = "Orvane AI Assistant";
  c.version = "test";
  return c;
}

// Gives "" for a result without content, so a comparison fails with a readable message instead of
// reading past the end of an empty list.
std::string FirstText(const schema::CallToolResult& r) {
  return r.content.empty() ? "" : r.content[0].text;
}

// Runs a whole session twice, once with JSON answers and once with event streams; what the caller
// gets and what the server sees must be the same both times.
TEST(StreamableHTTPSessionTest, OpenListCallClose) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    FixtureServer server(
        stream
            ? R"({"session_id": "s-2", "stream": true, "protocol_version": "2025-06-18"})"
            : R"({"session_id": "s-2", "protocol_version": "2025-06-18"})");
    ASSERT_GT(server.port(), 0);
    Observed seen;
    // The session takes over the transport, so closing the session is what closes the transport
    // and sends the DELETE.
    auto session =
        Session::Open(Context::Background(), NewTransport(server, seen),
                      Client2(), &seen.logger);
    ASSERT_TRUE(session.has_value()) << session.error().message();
    EXPECT_EQ((*session)->InitializeResult().protocolVersion, "2025-06-18");
    auto page = (*session)->ListTools(Context::Background(), "");
    ASSERT_TRUE(page.has_value()) << page.error().message();
    ASSERT_EQ(page->tools.size(), 1u);
    EXPECT_EQ(page->tools[0]->name, "echo");
    auto result = (*session)->CallTool(Context::Background(), "echo",
                                       R"({"b": [1, 2], "a": "x"})");
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // The arguments went in as `{"b": [1, 2], "a": "x"}` and come back in compact form with their
    // keys in order, so the comparison does not depend on the spacing or order of the input.
    EXPECT_EQ(FirstText(*result), R"({"a":"x","b":[1,2]})");
    ASSERT_TRUE((*session)->Close().has_value());

    // What the server saw, in order.
    auto recs = server.Requests();
    std::vector<std::string> got;
    for (const Recorded& r : recs) {
      got.push_back(StrCat(r.method, " ", RPCMethod(r), " ",
                           r.One("Mcp-Protocol-Version"), " ",
                           r.One("Mcp-Session-Id")));
    }
    // The GET comes before notifications/initialized because the transport's Initialized step runs
    // first and waits for its headers. The GET and DELETE entries have two spaces because their
    // method name is empty.
    EXPECT_THAT(
        got, ElementsAre("POST initialize <none> <none>", "GET  2025-06-18 s-2",
                         "POST notifications/initialized 2025-06-18 s-2",
                         "POST tools/list 2025-06-18 s-2",
                         "POST tools/call 2025-06-18 s-2",
                         "DELETE  2025-06-18 s-2"));
    // Ids are given out in order from 1: initialize has 1 and tools/call has 3, with tools/list
    // between them. The notification uses up no id.
    EXPECT_THAT(recs[0].body,
                ::testing::HasSubstr(R"("id":1,"method":"initialize")"));
    EXPECT_THAT(recs[4].body,
                ::testing::HasSubstr(R"("id":3,"method":"tools/call")"));
  }
}

TEST(StreamableHTTPSessionTest, RefusedCallLeavesTheSessionOpen) {
  // A 503 to the first tools/call refuses that message alone. The session adds its own label in
  // front of the transport's text, so both layers can be seen in the error.
  FixtureServer server(
      R"({"rules": [{"rpc": "tools/call", "nth": 1, "status": 503}]})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto session =
      Session::Open(Context::Background(), NewTransport(server, seen),
                    Client2(), &seen.logger);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto first = (*session)->CallTool(Context::Background(), "echo", "");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(
      first.error().message(),
      R"(calling "tools/call": rejected by transport: sending "tools/call": Service Unavailable)");
  auto second = (*session)->CallTool(Context::Background(), "echo", "");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Empty arguments are echoed as "{}", so a call without arguments still reaches the tool as an
  // object.
  EXPECT_EQ(FirstText(*second), "{}");
  ASSERT_TRUE((*session)->Close().has_value());
}

TEST(StreamableHTTPSessionTest, ServerMessagesOnTheStandaloneStreamAreServed) {
  // The server pings over its standalone stream; the answer comes back as a
  // POST of a JSON-RPC response.
  FixtureServer server(R"({"get": [{"events": [{"id": "p1",
      "data": "{\"jsonrpc\": \"2.0\", \"id\": \"srv-1\", \"method\": \"ping\"}"}], "end": "hang"}]})");
  ASSERT_GT(server.port(), 0);
  Observed seen;
  auto session =
      Session::Open(Context::Background(), NewTransport(server, seen),
                    Client2(), &seen.logger);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  // The reply to the ping is sent in the background, so the test waits for it to appear in the
  // server's log. The log holds the body as an escaped JSON string, hence the backslashes in the
  // text searched for. Exactly one match is wanted, so a reply sent twice would not pass.
  EXPECT_TRUE(server.WaitFor([](const std::vector<std::string>& lines) {
    return FixtureServer::Count(lines, R"(\"id\":\"srv-1\",\"result\":{})") ==
           1;
  }));
  ASSERT_TRUE((*session)->Close().has_value());
}

}  // namespace
}  // namespace tavrik::mcp
