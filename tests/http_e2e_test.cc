// Remote servers end to end: call mode and the tools command through the
// built binary, against the HTTP fixture server speaking streamable HTTP or
// SSE on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/http_testing.h"
#include "harness.h"
#include "version/version.h"

namespace tavrik::testing {
namespace {

using HTTPFixture = http::testing::FixtureServer;
using http::testing::Recorded;

// Every tavrik run here talks to 127.0.0.1 directly, whatever the machine's
// proxy settings (an empty variable counts as unset).
std::vector<std::string> NoProxy() {
  return {"http_proxy=", "HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY=",
          "all_proxy=",  "ALL_PROXY=",  "no_proxy=",    "NO_PROXY="};
}

struct Mode {
  const char* name;
  const char* mode;  // the fixture's "mode"
  const char* path;  // where the session starts
  const char* type;  // the configured transport
};
constexpr Mode kModes[] = {
    {"streamable HTTP", "streamable", "/mcp", "http"},
    {"SSE", "sse", "/sse", "sse"},
};

// The fixture's script: its mode and the given members (JSON text without
// braces, possibly empty).
std::string Script(const Mode& m, std::string_view members = "") {
  std::string out = std::string(R"({"mode":")") + m.mode + "\"";
  if (!members.empty()) out += "," + std::string(members);
  return out + "}";
}

// The server entry; `members` (JSON text without braces) is added.
std::string Entry(const HTTPFixture& f, const Mode& m, std::string_view members = "") {
  std::string out = "{\"url\":" + JSONString(f.URL(m.path)) + ",\"type\":\"" + m.type + "\"";
  if (!members.empty()) out += "," + std::string(members);
  return out + "}";
}

class RemoteServer : public ::testing::Test {
 protected:
  std::string WriteConfig(const std::string& entry) {
    return dir_.Write("mcp.json", Config({{"h", entry}}));
  }
  Outcome Run(const std::string& entry, std::vector<std::string> flags, std::string input = "") {
    std::vector<std::string> args = std::move(flags);
    args.insert(args.end(), {"--config", WriteConfig(entry)});
    return RunTavrik(args, std::move(input), NoProxy());
  }

  TempDir dir_;
};

size_t CountRPC(const std::vector<Recorded>& requests, std::string_view method) {
  std::string needle = "\"method\":\"" + std::string(method) + "\"";
  return std::count_if(requests.begin(), requests.end(),
                       [&](const Recorded& r) { return r.body.find(needle) != std::string::npos; });
}

TEST_F(RemoteServer, CallBatchesOverEachTransport) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    HTTPFixture server(Script(m));
    Outcome r = Run(
        Entry(server, m), {},
        R"([{"id":"c1","type":"function","function":{"name":"h__echo","arguments":"{\"b\":2,\"a\":\"<&>\"}"}},)"
        R"({"id":"c2","type":"function","function":{"name":"h__fail","arguments":""}},)"
        R"({"id":"c3","type":"function","function":{"name":"h__other","arguments":""}}])"
        "\n"
        R"([{"id":"c4","type":"function","function":{"name":"h__echo","arguments":"{\"n\":[1.0,1e3]}"}}])"
        "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        r.out,
        R"([{"role":"tool","tool_call_id":"c1","content":"{\"a\":\"\u003c\u0026\u003e\",\"b\":2}"},)"
        R"({"role":"tool","tool_call_id":"c2","content":"Error: failed"},)"
        R"({"role":"tool","tool_call_id":"c3","content":"{}"}])"
        "\n"
        R"([{"role":"tool","tool_call_id":"c4","content":"{\"n\":[1.0,1000.0]}"}])"
        "\n");
    // One session served both lines.
    EXPECT_EQ(CountRPC(server.Requests(), "initialize"), 1u);
    EXPECT_EQ(CountRPC(server.Requests(), "tools/call"), 4u);
  }
}

TEST_F(RemoteServer, BatchesFromTheServerOverEachTransport) {
  // Every answer, the handshake's too, comes as a batch of a log notice and
  // the response, in a JSON body, an event stream or the SSE stream.
  struct Case {
    const char* name;
    const Mode& mode;
    const char* members;
  };
  const Case cases[] = {
      {"streamable HTTP, JSON", kModes[0], R"("batch":true)"},
      {"streamable HTTP, event stream", kModes[0], R"("batch":true,"stream":true)"},
      {"SSE", kModes[1], R"("batch":true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPFixture server(Script(c.mode, c.members));
    Outcome call = Run(
        Entry(server, c.mode), {},
        R"([{"id":"c1","type":"function","function":{"name":"h__echo","arguments":"{\"n\":1}"}},)"
        R"({"id":"c2","type":"function","function":{"name":"h__echo","arguments":"{\"n\":2}"}}])"
        "\n");
    EXPECT_EQ(call.status, 0);
    EXPECT_EQ(call.err, "");
    EXPECT_EQ(call.out, R"([{"role":"tool","tool_call_id":"c1","content":"{\"n\":1}"},)"
                        R"({"role":"tool","tool_call_id":"c2","content":"{\"n\":2}"}])"
                        "\n");

    Outcome tools = Run(Entry(server, c.mode), {"tools"});
    EXPECT_EQ(tools.status, 0);
    EXPECT_EQ(tools.err, "");
    EXPECT_EQ(
        tools.out,
        R"([{"type":"function","function":{"name":"h__echo","description":"Echoes its arguments",)"
        R"("parameters":{"type":"object"}}}])"
        "\n");
  }
}

TEST_F(RemoteServer, ToolsInBothFormatsOverEachTransport) {
  const std::string tools =
      R"("protocol_version":"2025-03-26","tools":[)"
      R"({"name":"lookup","title":"Look up","description":"Finds <things> & more",)"
      R"("inputSchema":{"type":"object","properties":{"q":{"type":"string","maxLength":1e3}}},)"
      R"("annotations":{"readOnlyHint":true}},)"
      R"({"name":"add"}])";
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    HTTPFixture server(Script(m, tools));

    Outcome openai = Run(Entry(server, m), {"tools"});
    EXPECT_EQ(openai.status, 0);
    EXPECT_EQ(openai.err, "");
    EXPECT_EQ(
        openai.out,
        R"([{"type":"function","function":{"name":"h__add","description":"","parameters":{}}},)"
        R"({"type":"function","function":{"name":"h__lookup",)"
        R"("description":"Finds \u003cthings\u003e \u0026 more",)"
        R"("parameters":{"properties":{"q":{"maxLength":1000,"type":"string"}},"type":"object"}}}])"
        "\n");

    Outcome full = Run(Entry(server, m), {"tools", "--format", "full"});
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(full.err, "");
    EXPECT_EQ(
        full.out,
        R"({"servers":{"h":{"name":"http-fixture","version":"1.0.0","protocolVersion":"2025-03-26"}},)"
        R"("tools":[{"type":"function","function":{"name":"h__add","description":"","parameters":{}},)"
        R"("mcp":{"server":"h","tool":"add","resolvedTitle":"add","annotations":)"
        R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}}},)"
        R"({"type":"function","function":{"name":"h__lookup",)"
        R"("description":"Finds \u003cthings\u003e \u0026 more",)"
        R"("parameters":{"properties":{"q":{"maxLength":1000,"type":"string"}},"type":"object"}},)"
        R"("mcp":{"server":"h","tool":"lookup","resolvedTitle":"Look up","title":"Look up","annotations":)"
        R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}}}]})"
        "\n");
  }
}

TEST_F(RemoteServer, ShortHeaderValueIsMaskedInResultsAndDiagnostics) {
  // The server echoes the key in its refusals; loading the configuration
  // alone would not register a 3-byte secret.
  HTTPFixture server(Script(kModes[0], R"("rules":[
      {"rpc":"tools/call","content_type":"application/json",
       "body":"{\"jsonrpc\":\"2.0\",\"id\":$id,\"error\":{\"code\":-32000,\"message\":\"key abc refused\"}}"},
      {"rpc":"tools/list","content_type":"application/json",
       "body":"{\"jsonrpc\":\"2.0\",\"id\":$id,\"error\":{\"code\":-32000,\"message\":\"listing for abc denied\"}}"}])"));
  const std::string entry = Entry(server, kModes[0], R"("headers":{"x-api-key":"abc"})");

  Outcome call =
      Run(entry, {},
          R"([{"id":"c1","type":"function","function":{"name":"h__echo","arguments":"{}"}}])"
          "\n");
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.out, R"([{"role":"tool","tool_call_id":"c1","content":)"
                      R"("Error: server 'h': calling \"tools/call\": key ***REDACTED*** refused"}])"
                      "\n");
  EXPECT_EQ(call.err, "");

  Outcome tools = Run(entry, {"tools"});
  EXPECT_EQ(tools.status, 1);
  EXPECT_EQ(tools.out, "");
  EXPECT_EQ(
      tools.err,
      "server \"h\": list tools: calling \"tools/list\": listing for ***REDACTED*** denied\n");

  // The server itself got the value, under the header's canonical name.
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  for (const Recorded& r : requests) {
    SCOPED_TRACE(r.method + " " + r.body);
    EXPECT_EQ(std::count(r.headers.begin(), r.headers.end(),
                         std::pair<std::string, std::string>("X-Api-Key", "abc")),
              1);
    EXPECT_EQ(r.Values("x-api-key").size(), 1u);
  }
}

TEST_F(RemoteServer, UserAgentIsTheProgramsUnlessConfigured) {
  const std::string ours = "orvane-aide/" + std::string(version::Version) + " (tavrik)";
  struct Case {
    const char* name;
    const char* headers;  // configured members, or empty
    std::string want;
  };
  const Case cases[] = {
      {"not configured", "", ours},
      {"configured in lower case", R"("headers":{"user-agent":"custom/1"})", "custom/1"},
  };
  for (const Mode& m : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ", " + c.name);
      HTTPFixture server(Script(m));
      Outcome r =
          Run(Entry(server, m, c.headers), {},
              R"([{"id":"c1","type":"function","function":{"name":"h__echo","arguments":""}}])"
              "\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, R"([{"role":"tool","tool_call_id":"c1","content":"{}"}])"
                       "\n");
      auto requests = server.Requests();
      // The session's GET, initialize, the initialized notice and the call
      // at least; streamable HTTP also closes with a DELETE.
      ASSERT_GE(requests.size(), 4u);
      for (const Recorded& req : requests) {
        SCOPED_TRACE(req.method + " " + req.path);
        EXPECT_EQ(req.One("User-Agent"), c.want);
      }
    }
  }
}

// Headers that frame a request or manage its connection are the HTTP
// client's: configured, they would contradict the request actually sent (a
// call hanging to its time limit, or a Bad Request). Loading refuses them,
// in any letter case, before any server is contacted, in both commands.
TEST_F(RemoteServer, ClientOwnedHeadersAreRefusedAtLoad) {
  struct Case {
    const char* header;  // as configured
    const char* value;
  };
  const Case cases[] = {
      {"Content-Length", "5"},        {"transfer-encoding", "chunked"},
      {"HOST", "example.invalid"},    {"Connection", "close"},
      {"Keep-Alive", "timeout=5"},    {"Proxy-Connection", "keep-alive"},
      {"TE", "gzip"},                 {"Trailer", "X-Sum"},
      {"Upgrade", "websocket"},
  };
  HTTPFixture server(Script(kModes[0]));
  ASSERT_GT(server.port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // A time limit, so that a request the header corrupts fails the test
    // instead of hanging it.
    std::string entry = Entry(server, kModes[0],
                              R"("timeout":10000,"headers":{"X-Api-Key":"k",)" +
                                  JSONString(c.header) + ":" + JSONString(c.value) + "}");
    const std::string want = "invalid header " + JSONString(c.header) +
                             " for server \"h\": the HTTP client sets this header itself\n";
    Outcome call = Run(entry, {}, Batch({CallJSON("1", "h__echo")}));
    EXPECT_EQ(call.status, 2);
    EXPECT_EQ(call.out, "");
    EXPECT_EQ(call.err, want);
    Outcome tools = Run(entry, {"tools"});
    EXPECT_EQ(tools.status, 2);
    EXPECT_EQ(tools.out, "");
    EXPECT_EQ(tools.err, want);
  }
  EXPECT_TRUE(server.Requests().empty());

  // Names that only look alike are ordinary headers and are sent.
  Outcome r = Run(Entry(server, kModes[0], R"("headers":{"X-Host":"h1","Content-Length-Hint":"7"})"),
                  {}, Batch({CallJSON("1", "h__echo")}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ResultLine({ToolMessage("1", "{}")}) + "\n");
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].One("X-Host"), "h1");
  EXPECT_EQ(requests[0].One("Content-Length-Hint"), "7");
}

// Calls waiting for a slow server hold no thread each: a line of 100 calls
// that the server answers only after a while, as JSON bodies or as event
// streams, keeps tavrik to a few threads, and every call is answered.
TEST_F(RemoteServer, CallsInFlightHoldNoThreadEach) {
  constexpr int kCalls = 100;
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "event streams" : "JSON bodies");
    std::string answer =
        stream ? R"("content_type":"text/event-stream","events":[{"response":true}])"
               : R"("content_type":"application/json","body":"$response")";
    HTTPFixture server(
        Script(kModes[0], R"("rules":[{"rpc":"tools/call","delay":1.5,)" + answer + "}]"));
    Process p(TavrikBinary(), {"--config", WriteConfig(Entry(server, kModes[0]))}, NoProxy());
    std::vector<std::string> calls, results;
    for (int i = 0; i < kCalls; i++) {
      std::string id = "c" + std::to_string(i);
      calls.push_back(CallJSON(id, "h__echo", "{\"n\":" + std::to_string(i) + "}"));
      results.push_back(ToolMessage(id, "{\"n\":" + std::to_string(i) + "}"));
    }
    p.Write(Batch(calls));
    int most = 0;
    std::optional<std::string> line;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !line && std::chrono::steady_clock::now() < until;) {
      most = std::max(most, Threads(p.pid()));
      line = p.ReadLine(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(line, ResultLine(results));
    EXPECT_GT(most, 0);
    EXPECT_LE(most, 16);
    Outcome r = p.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountRPC(server.Requests(), "tools/call"), size_t{kCalls});
  }
}

TEST_F(RemoteServer, ServiceUnavailableFailsOnlyThatCall) {
  HTTPFixture server(
      Script(kModes[0], R"("rules":[{"rpc":"tools/call","nth":1,"status":503,"body":"busy\n"}])"));
  // One line at a time, so that the refused call is the first one sent.
  Process p(TavrikBinary(), {"--config", WriteConfig(Entry(server, kModes[0]))}, NoProxy());
  p.Write(R"([{"id":"c1","type":"function","function":{"name":"h__echo","arguments":"{\"n\":1}"}}])"
          "\n");
  EXPECT_EQ(p.ReadLine(std::chrono::seconds(30)),
            R"([{"role":"tool","tool_call_id":"c1","content":)"
            R"("Error: server 'h': calling \"tools/call\": rejected by transport: )"
            R"(sending \"tools/call\": Service Unavailable"}])");
  p.Write(R"([{"id":"c2","type":"function","function":{"name":"h__echo","arguments":"{\"n\":2}"}}])"
          "\n");
  EXPECT_EQ(p.ReadLine(std::chrono::seconds(30)),
            R"([{"role":"tool","tool_call_id":"c2","content":"{\"n\":2}"}])");
  Outcome r = p.Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(CountRPC(server.Requests(), "initialize"), 1u);
}

// A server that read a call and then closed its connection without an answer
// may have run the tool: the call fails the same way whether the connection
// was fresh or kept alive from an earlier request, and is never sent again.
TEST_F(RemoteServer, CallWhoseConnectionClosesUnansweredIsSentOnce) {
  struct Case {
    const Mode& mode;
    std::string failure;  // of the dropped call; $URL is where it was posted
    std::string after;    // the result of the call after it; empty: not sent
  };
  const Case cases[] = {
      {kModes[0],
       R"(Error: server 'h': calling \"tools/call\": sending \"tools/call\": )"
       R"(rejected by transport: Post \"$URL\": Empty reply from server)",
       R"({\"n\":3})"},
      // A failed POST ends an SSE session.
      {kModes[1], R"(Error: server 'h': calling \"tools/call\": Post \"$URL\": Empty reply from server)",
       ""},
  };
  auto call = [](int n) {
    return R"([{"id":"c)" + std::to_string(n) +
           R"(","type":"function","function":{"name":"h__echo","arguments":"{\"n\":)" +
           std::to_string(n) + R"(}"}}])" + "\n";
  };
  for (const Case& c : cases) {
    for (bool keep_alive : {false, true}) {
      SCOPED_TRACE(std::string(c.mode.name) + (keep_alive ? ", reused" : ", fresh"));
      HTTPFixture server(Script(c.mode, std::string(keep_alive ? "" : R"("keep_alive":false,)") +
                                            R"("rules":[{"rpc":"tools/call","nth":2,"drop":true}])"));
      const std::string url =
          server.URL(c.mode.mode == std::string("sse") ? "/messages?sessionId=1" : c.mode.path);
      auto expand = [&](std::string text) {
        for (size_t at; (at = text.find("$URL")) != std::string::npos;) text.replace(at, 4, url);
        return text;
      };
      // One line at a time: the second call goes out once the first one's
      // connection is back in the pool.
      Process p(TavrikBinary(), {"--config", WriteConfig(Entry(server, c.mode))}, NoProxy());
      const std::string results[] = {R"({\"n\":1})", expand(c.failure), expand(c.after)};
      for (int n = 1; n <= (c.after.empty() ? 2 : 3); n++) {
        p.Write(call(n));
        EXPECT_EQ(p.ReadLine(std::chrono::seconds(30)),
                  R"([{"role":"tool","tool_call_id":"c)" + std::to_string(n) + R"(","content":")" +
                      results[n - 1] + "\"}]");
      }
      Outcome r = p.Wait();
      EXPECT_EQ(r.status, 0);

      auto requests = server.Requests();
      auto sent = [&](int n) {
        return std::count_if(requests.begin(), requests.end(), [&](const Recorded& q) {
          return q.body.find("\"arguments\":{\"n\":" + std::to_string(n) + "}") !=
                 std::string::npos;
        });
      };
      EXPECT_EQ(sent(2), 1);
      // The case is what it says: the dropped call came on a connection that
      // had served an earlier request, or on one of its own.
      auto dropped = std::find_if(requests.begin(), requests.end(), [](const Recorded& q) {
        return q.body.find("\"n\":2") != std::string::npos;
      });
      ASSERT_NE(dropped, requests.end());
      bool reused = std::any_of(requests.begin(), dropped, [&](const Recorded& q) {
        return q.client_port == dropped->client_port;
      });
      EXPECT_EQ(reused, keep_alive);
    }
  }
}

TEST_F(RemoteServer, AnswerCutShortFailsOnlyThatCall) {
  struct Case {
    const char* truncate;  // the fixture's way of cutting the body
    const char* cause;
  };
  const Case cases[] = {
      // The answer is 48 bytes long, and half of it is sent.
      {"length", "transfer closed with 24 bytes remaining to read"},
      {"chunked", "transfer closed with outstanding read data remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.truncate);
    HTTPFixture server(Script(kModes[0], std::string(R"("rules":[{"rpc":"tools/call","nth":1,)") +
                                             R"("truncate":")" + c.truncate + R"(",)" +
                                             R"("content_type":"application/json",)" +
                                             R"("body":"{\"jsonrpc\":\"2.0\",\"id\":$id,)" +
                                             R"(\"result\":{\"content\":[]}}"}])"));
    Process p(TavrikBinary(), {"--config", WriteConfig(Entry(server, kModes[0]))}, NoProxy());
    p.Write(R"([{"id":"c1","type":"function","function":{"name":"h__echo","arguments":"{\"n\":1}"}}])"
            "\n");
    EXPECT_EQ(p.ReadLine(std::chrono::seconds(30)),
              R"([{"role":"tool","tool_call_id":"c1","content":)" +
                  JSONString(std::string(R"(Error: server 'h': calling "tools/call": )"
                                         R"(sending "tools/call": failed to read body: Post ")") +
                             server.URL(kModes[0].path) + "\": " + c.cause) +
                  "}]");
    p.Write(R"([{"id":"c2","type":"function","function":{"name":"h__echo","arguments":"{\"n\":2}"}}])"
            "\n");
    EXPECT_EQ(p.ReadLine(std::chrono::seconds(30)),
              R"([{"role":"tool","tool_call_id":"c2","content":"{\"n\":2}"}])");
    Outcome r = p.Wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(CountRPC(server.Requests(), "initialize"), 1u);
  }
}

TEST_F(RemoteServer, UnauthorizedInitializeFailsTheOpening) {
  HTTPFixture server(
      Script(kModes[0], R"("rules":[{"rpc":"initialize","status":401,"body":"who?\n"}])"));
  const std::string entry = Entry(server, kModes[0]);
  const std::string failure =
      R"(connect: calling "initialize": sending "initialize": Unauthorized)";

  Outcome call =
      Run(entry, {},
          R"([{"id":"c1","type":"function","function":{"name":"h__echo","arguments":""}}])"
          "\n");
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.out, R"([{"role":"tool","tool_call_id":"c1","content":)" +
                          JSONString("Error: server 'h': " + failure) + "}]\n");
  EXPECT_EQ(call.err, "");

  // The server saw the initialize and then only the DELETE of the close,
  // neither with an MCP header.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(CountRPC(requests, "initialize"), 1u);
  EXPECT_EQ(requests[1].method, "DELETE");
  for (const Recorded& r : requests) {
    EXPECT_EQ(r.One("Mcp-Protocol-Version"), "<none>");
    EXPECT_EQ(r.One("Mcp-Session-Id"), "<none>");
  }

  Outcome tools = Run(entry, {"tools"});
  EXPECT_EQ(tools.status, 1);
  EXPECT_EQ(tools.out, "");
  const std::string line = "server \"h\": list tools: " + failure + "\n";
  EXPECT_EQ(tools.err, line);

  // The failure is the send's, whichever of the opening and the session's
  // reader notices it first.
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    Outcome again =
        Run(entry, {},
            R"([{"id":"c","type":"function","function":{"name":"h__x","arguments":""}}])"
            "\n");
    EXPECT_EQ(again.out, R"([{"role":"tool","tool_call_id":"c","content":)" +
                             JSONString("Error: server 'h': " + failure) + "}]\n");
  }
}

TEST_F(RemoteServer, InsecureTLSAcceptsASelfSignedCertificate) {
  struct Case {
    const Mode& mode;
    std::string failure;  // without --insecure-tls; $URL is the endpoint
  };
  const Case cases[] = {
      {kModes[0],
       R"(Error: server 'h': connect: calling "initialize": sending "initialize": )"
       R"(rejected by transport: Post "$URL": SSL certificate problem: self-signed certificate)"},
      {kModes[1],
       R"(Error: server 'h': connect: Get "$URL": SSL certificate problem: self-signed certificate)"},
  };
  const std::string input =
      R"([{"id":"c1","type":"function","function":{"name":"h__echo","arguments":"{\"ok\":true}"}}])"
      "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.name);
    HTTPFixture server(Script(c.mode), /*tls=*/true);
    const std::string entry = Entry(server, c.mode);
    ASSERT_EQ(server.URL("").substr(0, 8), "https://");

    Outcome verified = Run(entry, {}, input);
    std::string failure = c.failure;
    failure.replace(failure.find("$URL"), 4, server.URL(c.mode.path));
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(verified.out,
              R"([{"role":"tool","tool_call_id":"c1","content":)" + JSONString(failure) + "}]\n");

    Outcome insecure = Run(entry, {"--insecure-tls"}, input);
    EXPECT_EQ(insecure.status, 0);
    EXPECT_EQ(insecure.err, "");
    EXPECT_EQ(insecure.out, R"([{"role":"tool","tool_call_id":"c1","content":"{\"ok\":true}"}])"
                            "\n");

    Outcome tools = Run(entry, {"tools", "--insecure-tls"});
    EXPECT_EQ(tools.status, 0);
    EXPECT_EQ(tools.err, "");
    EXPECT_EQ(
        tools.out,
        R"([{"type":"function","function":{"name":"h__echo","description":"Echoes its arguments",)"
        R"("parameters":{"type":"object"}}}])"
        "\n");
  }
}

}  // namespace
}  // namespace tavrik::testing
