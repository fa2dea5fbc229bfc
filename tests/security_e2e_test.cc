// The security properties SECURITY.md claims, shown on the built binary:
// secrets masked wherever a diagnostic or a failed call can show them, no
// configuration value run through a shell, what a stdio server inherits, TLS
// verification skipped only on request, and nothing about calls logged.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/http_testing.h"
#include "harness.h"

namespace tavrik::testing {
namespace {

using HTTPFixture = http::testing::FixtureServer;
using std::chrono_literals::operator""s;

// `entry` (a server's JSON object) with `member` ("\"key\":value") added.
std::string With(std::string entry, std::string_view member) {
  entry.insert(entry.size() - 1, "," + std::string(member));
  return entry;
}

std::string URLServer(std::string_view url, std::string_view extra = "") {
  std::string entry = R"({"url":)" + JSONString(url) + "}";
  return extra.empty() ? entry : With(entry, extra);
}

// A JSON-RPC error answer to any tools/call or tools/list request.
std::string ErrorRule(std::string_view rpc, std::string_view message) {
  std::string body = R"({"jsonrpc":"2.0","id":$id,"error":{"code":-32000,"message":)" +
                     JSONString(message) + "}}";
  return R"({"rules":[{"rpc":)" + JSONString(rpc) + R"(,"content_type":"application/json","body":)" +
         JSONString(body) + "}]}";
}

const std::string kSecret = "tok-5ecret-77";  // in SECRET_TOKEN

// Every member has an initializer, so that a case names only what it needs.
struct MaskCase {
  const char* name = "";
  // The HTTP fixture's script, or "" for none.
  std::string script{};
  // The configured servers, given the fixture's URL and a port nobody
  // listens on.
  std::function<std::string(const std::string& url, int closed)> servers{};
  bool tools = false;  // the tools command instead of one call to <server>__echo
  std::string call = "a__echo";
  std::string args = "{}";
  int status = 0;
  std::vector<std::string> want_out{};  // texts the output must hold
  std::vector<std::string> want_err{};  // texts standard error must hold
  std::vector<std::string> secrets{};   // texts neither may hold
};

// Every kind of configured secret, in every place a failure is shown: the
// content of a failed call (standard output) and the diagnostic lines
// (standard error, here from the tools command and from loading).
TEST(Secrets, MaskedInFailedCallsAndDiagnostics) {
  const MaskCase cases[] = {
      {.name = "env value from a reference, in a failed call",
       .servers =
           [](const std::string&, int) {
             return Config({{"a", With(FixtureServer({}), R"("env":{"API_KEY":"${SECRET_TOKEN}"})")}});
           },
       .call = "a__fail",
       .args = R"({"message":"rejected )" + kSecret + R"("})",
       .want_out = {R"(Error: server 'a': calling \"tools/call\": rejected ***REDACTED***)"},
       .secrets = {kSecret}},
      {.name = "literal env value, in a failed call",
       .servers =
           [](const std::string&, int) {
             return Config({{"a", With(FixtureServer({}), R"("env":{"API_KEY":"literal-key-123"})")}});
           },
       .call = "a__fail",
       .args = R"({"message":"rejected literal-key-123"})",
       .want_out = {R"(Error: server 'a': calling \"tools/call\": rejected ***REDACTED***)"},
       .secrets = {"literal-key-123"}},
      {.name = "variable found for an argument, in a diagnostic",
       .servers =
           [](const std::string&, int) {
             return Config(
                 {{"a", FixtureServer({"--initialize-error", "-32000:denied ${SECRET_TOKEN}"})}});
           },
       .tools = true,
       .status = 1,
       .want_err = {R"(server "a": list tools: connect: calling "initialize": denied ***REDACTED***)"},
       .secrets = {kSecret}},
      {.name = "short header value, in a failed call",
       .script = ErrorRule("tools/call", "denied for t7x"),
       .servers =
           [](const std::string& url, int) {
             return Config({{"h", URLServer(url, R"("headers":{"X-Tenant":"t7x"})")}});
           },
       .call = "h__echo",
       .want_out = {R"(Error: server 'h': calling \"tools/call\": denied for ***REDACTED***)"},
       .secrets = {"t7x"}},
      {.name = "header credential from a reference, in a diagnostic",
       .script = ErrorRule("tools/list", "bad token " + kSecret),
       .servers =
           [](const std::string& url, int) {
             return Config({{"h", URLServer(url, R"("headers":{"Authorization":"Bearer ${SECRET_TOKEN}"})")}});
           },
       .tools = true,
       .status = 1,
       .want_err = {R"(server "h": list tools: calling "tools/list": bad token ***REDACTED***)"},
       .secrets = {kSecret}},
      {.name = "URL password and query value, echoed by the server",
       .script = ErrorRule("tools/call", "no access for user:pass-word-1 with q-secret-77"),
       .servers =
           [](const std::string& url, int) {
             std::string with_cred = url;
             with_cred.insert(with_cred.find("//") + 2, "user:pass-word-1@");
             return Config({{"h", URLServer(with_cred + "?key=q-secret-77")}});
           },
       .call = "h__echo",
       .want_out = {"no access for user:***REDACTED*** with ***REDACTED***"},
       .secrets = {"pass-word-1", "q-secret-77"}},
      {.name = "URL password and query value, in a network failure",
       .servers =
           [](const std::string&, int closed) {
             return Config({{"h", URLServer("http://user:pass-word-1@127.0.0.1:" +
                                            std::to_string(closed) + "/mcp?key=q-secret-77")}});
           },
       .call = "h__echo",
       .want_out = {"Error: server 'h': connect: calling \\\"initialize\\\": ",
                    "\\\"http://user:***@127.0.0.1:", "/mcp?key=***REDACTED***\\\": "},
       .secrets = {"pass-word-1", "q-secret-77"}},
      {.name = "URL password too short to register, in a diagnostic",
       .servers =
           [](const std::string&, int closed) {
             return Config(
                 {{"h", URLServer("http://u:pw7@127.0.0.1:" + std::to_string(closed) + "/mcp")}});
           },
       .tools = true,
       .status = 1,
       .want_err = {R"(server "h": list tools: connect: calling "initialize": )",
                    "\"http://u:***@127.0.0.1:"},
       .secrets = {"pw7"}},
      {.name = "written header value quoted by the loading error",
       .servers =
           [](const std::string&, int) {
             return Config({{"h", URLServer("http://127.0.0.1:1/mcp",
                                            R"("headers":{"Authorization":"Bearer sk-live-1234 ${OOPS"})")}});
           },
       .status = 2,
       .want_err = {R"(expand environment variables for server "h": headers["Authorization"]: )"
                    R"(unterminated "${" reference in "***REDACTED***")"
                    "\n"},
       .secrets = {"sk-live-1234"}},
      {.name = "written value with a quotation mark, quoted by the loading error",
       .servers =
           [](const std::string&, int) {
             return Config({{"h", URLServer("http://127.0.0.1:1/mcp",
                                            R"("headers":{"Authorization":"Bearer pa\"ss-word-99 ${OOPS"})")}});
           },
       .status = 2,
       .want_err = {R"(unterminated "${" reference in "***REDACTED***")"},
       .secrets = {R"(pa\"ss-word-99)", R"(pa"ss-word-99)"}},
      {.name = "header value in a warning of the session layer",
       .script = R"({"get":{"status":200,"content_type":"text/plain; key=t7x","body":"x"}})",
       .servers =
           [](const std::string& url, int) {
             return Config({{"h", URLServer(url, R"("headers":{"X-Tenant":"t7x"})")}});
           },
       .call = "h__echo",
       .want_out = {R"("content":"{}")"},
       .want_err = {"got Content-Type text/plain; key=***REDACTED*** instead of text/event-stream "
                    "for standalone SSE stream\n"},
       .secrets = {"t7x"}},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<HTTPFixture> server;
    if (!c.script.empty()) {
      server.emplace(c.script);
      ASSERT_GT(server->port(), 0);
    }
    std::string cfg = dir.Write("mcp.json", c.servers(server ? server->URL() : "",
                                                      http::testing::ClosedPort()));
    Outcome r = c.tools ? RunTavrik({"tools", "--config", cfg}, "", {"SECRET_TOKEN=" + kSecret})
                        : RunTavrik({"--config", cfg}, Batch({CallJSON("1", c.call, c.args)}),
                                    {"SECRET_TOKEN=" + kSecret});
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& want : c.want_out) EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    for (const std::string& want : c.want_err) EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    if (c.want_err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  }
}

// URLs that libcurl reads and connects to although a strict RFC 3986 reader
// refuses them: their password never shows, whatever its length, and their
// query values are masked, in a failed call and in the tools command's
// diagnostics. A URL whose password would be cut short is refused at load
// without being quoted.
TEST(Secrets, URLsOnlyLibcurlReadsKeepTheirSecrets) {
  const std::string closed = std::to_string(http::testing::ClosedPort());
  const std::string at = "127.0.0.1:" + closed;
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> secrets;
    std::string shown;  // how the URL shows up in the failure; "" when refused
  };
  const Case cases[] = {
      {"braces in the path", "http://user:pass-word-1@" + at + "/mcp/{id}?key=q-secret-77",
       {"pass-word-1", "q-secret-77"}, "http://user:***@" + at + "/mcp/{id}?key=***REDACTED***"},
      {"bar, caret and backtick in the path",
       "http://user:pass-word-1@" + at + "/a|b^c`d?key=q-secret-77",
       {"pass-word-1", "q-secret-77"}, "http://user:***@" + at + "/a|b^c`d?key=***REDACTED***"},
      {"non-ASCII path", "http://user:pass-word-1@" + at + "/m\xC3\xA9?key=q-secret-77",
       {"pass-word-1", "q-secret-77"}, "http://user:***@" + at + "/m\xC3\xA9?key=***REDACTED***"},
      {"bad escape in the path", "http://user:pass-word-1@" + at + "/%zz?key=q-secret-77",
       {"pass-word-1", "q-secret-77"}, "http://user:***@" + at + "/%zz?key=***REDACTED***"},
      {"bad escape in the fragment", "http://user:pass-word-1@" + at + "/mcp?key=q-secret-77#%zz",
       {"pass-word-1", "q-secret-77"}, "http://user:***@" + at + "/mcp?key=***REDACTED***#%zz"},
      {"short password beside braces", "http://u:pw7x@" + at + "/mcp/{id}", {"pw7x"},
       "http://u:***@" + at + "/mcp/{id}"},
      {"short password holding an @", "http://u:p@w7@" + at + "/mcp", {"p@w7"},
       "http://u:***@" + at + "/mcp"},
      {"short password with a bad escape", "http://u:p%zz@" + at + "/mcp", {"p%zz"},
       "http://u:***@" + at + "/mcp"},
      // 127.0.0.1 written as an IPv6 address, with the loopback's zone.
      {"IPv6 zone id",
       "http://user:pass-word-1@[::ffff:127.0.0.1%25lo]:" + closed + "/mcp?key=q-secret-77",
       {"pass-word-1", "q-secret-77"},
       "http://user:***@[::ffff:127.0.0.1%25lo]:" + closed + "/mcp?key=***REDACTED***"},
      {"slash in the password", "http://user:pass/word-1@" + at + "/mcp?key=q-secret-77",
       {"pass/word-1", "word-1@"}, ""},
      {"question mark in the password", "http://user:pass?word-1@" + at + "/mcp",
       {"pass?word-1", "word-1@"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string cfg = dir.Write("mcp.json", Config({{"h", URLServer(c.url)}}));
    Outcome call = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "h__echo")}));
    Outcome tools = RunTavrik({"tools", "--config", cfg});
    if (c.shown.empty()) {
      const std::string refused =
          R"(invalid url for server "h": port is not a number (a "/", "?" or "#" in a user )"
          "name or password must be percent-encoded)\n";
      EXPECT_EQ(call.status, 2);
      EXPECT_EQ(call.err, refused);
      EXPECT_EQ(tools.status, 2);
      EXPECT_EQ(tools.err, refused);
    } else {
      EXPECT_EQ(call.status, 0);
      EXPECT_EQ(call.err, "");
      // The failed request names its URL; in the call's content, as JSON.
      const std::string failed = "Post " + JSONString(c.shown) + ": ";
      std::string in_content = JSONString(failed);
      in_content = in_content.substr(1, in_content.size() - 2);
      EXPECT_NE(call.out.find(R"("content":"Error: server 'h': connect: )"), std::string::npos)
          << call.out;
      EXPECT_NE(call.out.find(in_content), std::string::npos) << call.out;
      EXPECT_EQ(tools.status, 1);
      EXPECT_NE(tools.err.find(R"(server "h": list tools: connect: )"), std::string::npos)
          << tools.err;
      EXPECT_NE(tools.err.find(failed), std::string::npos) << tools.err;
    }
    for (const std::string& secret : c.secrets) {
      for (const std::string* text : {&call.out, &call.err, &tools.out, &tools.err}) {
        EXPECT_EQ(text->find(secret), std::string::npos) << *text;
      }
    }
  }
}

// A successful tool's output, the call's arguments and the configuration are
// the caller's own business: none of it is logged, even with --verbose, and
// the output reaches the caller unmasked.
TEST(Secrets, NothingAboutCallsIsLogged) {
  TempDir dir;
  std::string cfg =
      dir.Write("mcp.json", Config({{"a", With(FixtureServer({}), R"("env":{"API_KEY":"${SECRET_TOKEN}"})")}}));
  std::string args = R"({"key":")" + kSecret + R"("})";
  Outcome r = RunTavrik({"--verbose", "--config", cfg},
                        Batch({CallJSON("1", "a__echo", args), CallJSON("2", "a__fail")}),
                        {"SECRET_TOKEN=" + kSecret});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(R"("content":"{\"key\":\")" + kSecret), std::string::npos) << r.out;
}

// A command or an argument full of shell syntax reaches the program as one
// word each, or names a program that does not exist: nothing is interpreted.
TEST(NoShell, CommandsAndArgumentsAreNeverInterpreted) {
  // The server starts in `dir`, where a relative "touched" would appear; a
  // name without "/" is looked up on the search path.
  TempDir dir;
  const std::string marker = dir.File("touched");
  struct Case {
    const char* name;
    std::string command;
    std::string want;  // the call's content
  };
  const Case cases[] = {
      {"a whole command line", "/bin/sh -c 'touch touched'",
       "Error: server 'a': connect: fork/exec /bin/sh -c 'touch touched': no such file or directory"},
      {"a command list", "touch touched; true",
       R"(Error: server 'a': connect: exec: \"touch touched; true\": executable file not found in $PATH)"},
      {"a command substitution", "$(touch touched)",
       R"(Error: server 'a': connect: exec: \"$(touch touched)\": executable file not found in $PATH)"},
      {"backquotes", "`touch touched`",
       R"(Error: server 'a': connect: exec: \"`touch touched`\": executable file not found in $PATH)"},
      {"a pipe", "true | touch touched",
       R"(Error: server 'a': connect: exec: \"true | touch touched\": executable file not found in $PATH)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cfg = dir.Write(
        "mcp.json", Config({{"a", R"({"command":)" + JSONString(c.command) + R"(,"cwd":)" +
                                      JSONString(dir.path()) + "}"}}));
    Outcome r = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "a__echo")}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, R"([{"role":"tool","tool_call_id":"1","content":")" + c.want + "\"}]\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }

  // Arguments: a wrapper records the words it was given, then becomes the
  // fixture server.
  const std::vector<std::string> words = {
      "$(touch " + marker + ")", "`touch " + marker + "`", "; touch " + marker,
      "| touch " + marker,       "&& touch " + marker,    "> " + marker,
      "*",                       "'quoted' \"words\"",    "two\nlines",
      "$HOME",                   "",
  };
  std::string entry = R"({"command":"/bin/sh","args":["-c",)" +
                      JSONString("printf '%s\\0' \"$@\" > \"$0.argv\"; exec " + Python() + " " +
                                 FixturePath("mcp_server.py")) +
                      "," + JSONString(dir.File("wrapper"));
  for (const std::string& w : words) entry += "," + JSONString(w);
  entry += "]}";
  std::string cfg = dir.Write("mcp.json", Config({{"a", entry}}));
  Outcome r = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "a__echo")}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[{\"role\":\"tool\",\"tool_call_id\":\"1\",\"content\":\"{}\"}]\n");
  std::string recorded = ReadFile(dir.File("wrapper.argv"));
  std::vector<std::string> got;
  for (size_t start = 0, nul; (nul = recorded.find('\0', start)) != std::string::npos;
       start = nul + 1) {
    got.push_back(recorded.substr(start, nul - start));
  }
  EXPECT_EQ(got, words);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// What a stdio server gets of tavrik's own process: the listed variables and
// its configured ones, its three standard descriptors, every signal at its
// default and none blocked, whatever tavrik inherited, opened or set up for
// itself (SIGPIPE ignored, its signal mask, another server's pipes).
TEST(StdioChild, InheritsOnlyTheListedVariablesNoDescriptorsAndDefaultSignals) {
  TempDir dir;
  std::string env_file = dir.File("env.json");
  // Server b is a probe: a shell notes its signal state (as its child grep
  // inherits it), then Python notes which descriptors are open, before
  // either opens anything itself, and becomes the fixture server.
  const std::string probe = dir.File("probe");
  const std::string shell = R"(grep -E '^Sig(Blk|Ign)' /proc/self/status > "$0.sig"; exec "$@")";
  const std::string fds =
      "import os, sys\n"
      "fds = []\n"
      "for fd in range(1024):\n"
      "    try:\n"
      "        os.fstat(fd)\n"
      "        fds.append(str(fd))\n"
      "    except OSError:\n"
      "        pass\n"
      "with open(sys.argv[1] + '.fds', 'w') as f:\n"
      "    f.write(' '.join(fds))\n"
      "os.execv(sys.executable, [sys.executable, sys.argv[2]])\n";
  std::string b = R"({"command":"/bin/sh","args":["-c",)" + JSONString(shell);
  for (const std::string& arg : {probe, Python(), std::string("-c"), fds, probe,
                                 FixturePath("mcp_server.py")}) {
    b += "," + JSONString(arg);
  }
  b += "]}";
  std::string cfg = dir.Write(
      "mcp.json",
      Config({{"a", With(FixtureServer({"--env-file", env_file}), R"("env":{"CONFIGURED":"c"})")},
              {"b", b}}));

  // tavrik starts with an extra descriptor open (not close-on-exec), SIGHUP
  // ignored and secrets in its environment.
  Process p("/usr/bin/env",
            {"-i", "HOME=/home/tester", "PATH=/usr/bin:/bin", "USER=u", "LANG=C.UTF-8",
             "SECRET_TOKEN=" + kSecret, "HTTP_PROXY=http://127.0.0.1:9", "AWS_SECRET_ACCESS_KEY=k",
             "/bin/sh", "-c", "trap '' HUP; exec 7</dev/null; exec \"$0\" \"$@\"", TavrikBinary(),
             "--config", cfg});
  // One line at a time, so that b starts while a's pipes are open.
  p.Write(Batch({CallJSON("1", "a__echo")}));
  EXPECT_EQ(p.ReadLine(20s), R"([{"role":"tool","tool_call_id":"1","content":"{}"}])");
  p.Write(Batch({CallJSON("2", "b__echo")}));
  EXPECT_EQ(p.ReadLine(20s), R"([{"role":"tool","tool_call_id":"2","content":"{}"}])");
  Outcome r = p.Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  boost::json::value written = boost::json::parse(ReadFile(env_file));
  std::vector<std::string> names;
  for (const auto& kv : written.at("env").as_object()) names.emplace_back(kv.key());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CONFIGURED", "HOME", "PATH", "USER"}));

  EXPECT_EQ(ReadFile(probe + ".fds"), "0 1 2");
  EXPECT_EQ(ReadFile(probe + ".sig"),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// An SSE server names the address of its POSTs, and every POST carries the
// configured headers: an address on another origin (scheme, host or port, as
// written) is refused before anything is sent to it, however it is spelled.
TEST(SSE, EndpointOnAnotherOriginGetsNothing) {
  HTTPFixture other("{}");
  ASSERT_GT(other.port(), 0);
  const std::string other_port = std::to_string(other.port());
  struct Case {
    const char* name;
    std::string endpoint;  // "$port": the SSE server's own port
    std::string origin;    // the refused origin; "" when the endpoint is fine
  };
  const Case cases[] = {
      {"another port", "http://127.0.0.1:" + other_port + "/messages",
       "http://127.0.0.1:" + other_port},
      {"localhost for 127.0.0.1", "http://localhost:$port/messages", "http://localhost:$port"},
      {"scheme-relative", "//localhost:$port/messages", "http://localhost:$port"},
      {"another scheme", "https://127.0.0.1:$port/messages", "https://127.0.0.1:$port"},
      {"another host behind user information", "http://127.0.0.1:$port@localhost:$port/m",
       "http://localhost:$port"},
      {"absolute path", "/messages?sessionId=1", ""},
      {"relative path", "messages?sessionId=1", ""},
      {"same origin written out in upper case", "HTTP://127.0.0.1:$port/messages", ""},
  };
  const std::string credential = "Bearer sk-cred-123456";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPFixture server(R"({"mode":"sse","sse_endpoint":)" + JSONString(c.endpoint) + "}");
    ASSERT_GT(server.port(), 0);
    auto port_of = [&](std::string text) {
      for (size_t at; (at = text.find("$port")) != std::string::npos;)
        text.replace(at, 5, std::to_string(server.port()));
      return text;
    };
    TempDir dir;
    std::string cfg = dir.Write(
        "mcp.json", Config({{"h", URLServer(server.URL("/sse"),
                                            R"("type":"sse","headers":{"Authorization":)" +
                                                JSONString(credential) + "}")}}));
    Outcome r = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "h__echo", R"({"x":1})")}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<http::testing::Recorded> got = server.Requests();
    if (c.origin.empty()) {
      EXPECT_EQ(r.out, ResultLine({ToolMessage("1", R"({"x":1})")}) + "\n");
      // The last request is the call's POST, credential and all.
      const http::testing::Recorded last = got.empty() ? http::testing::Recorded{} : got.back();
      EXPECT_EQ(last.method, "POST");
      EXPECT_EQ(last.One("Authorization"), credential);
      continue;
    }
    EXPECT_EQ(r.out, ResultLine({ToolMessage(
                         "1", "Error: server 'h': connect: missing endpoint: endpoint origin \"" +
                                  port_of(c.origin) +
                                  "\" does not match connection origin \"http://127.0.0.1:" +
                                  std::to_string(server.port()) + "\"")}) +
                         "\n");
    // The stream's GET is all that either server saw.
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(got.empty() ? "" : got[0].method, "GET");
    EXPECT_TRUE(other.Requests().empty());
  }
}

// Certificates are verified unless --insecure-tls is given; nothing else
// (no variable, no configuration key) turns verification off.
TEST(TLS, VerificationIsSkippedOnlyWithInsecureTLS) {
  HTTPFixture server("{}", /*tls=*/true);
  ASSERT_GT(server.port(), 0);
  TempDir dir;
  std::string cfg = dir.Write("mcp.json", Config({{"h", URLServer(server.URL())}}));
  const std::vector<std::string> lax_env = {"CURL_INSECURE=1", "GIT_SSL_NO_VERIFY=1",
                                            "NODE_TLS_REJECT_UNAUTHORIZED=0", "PYTHONHTTPSVERIFY=0"};

  Outcome verified = RunTavrik({"tools", "--config", cfg}, "", lax_env);
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.out, "");
  EXPECT_NE(verified.err.find(R"(server "h": list tools: connect: calling "initialize": )"),
            std::string::npos)
      << verified.err;
  EXPECT_NE(verified.err.find("SSL certificate problem"), std::string::npos) << verified.err;

  Outcome call = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "h__echo")}), lax_env);
  EXPECT_EQ(call.status, 0);
  EXPECT_NE(call.out.find("SSL certificate problem"), std::string::npos) << call.out;

  Outcome skipped = RunTavrik({"tools", "--insecure-tls", "--config", cfg});
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_NE(skipped.out.find(R"("name":"h__echo")"), std::string::npos) << skipped.out;
}

// Proxy variables choose how tavrik itself reaches a server; a loopback
// server is always reached directly, so a proxy cannot see local traffic.
TEST(Proxy, LoopbackServersAreNeverProxied) {
  HTTPFixture server("{}");
  HTTPFixture proxy("{}");
  ASSERT_GT(server.port(), 0);
  ASSERT_GT(proxy.port(), 0);
  TempDir dir;
  std::string cfg = dir.Write("mcp.json", Config({{"h", URLServer(server.URL())}}));
  std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  Outcome r = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "h__echo", R"({"x":1})")}),
                        {"HTTP_PROXY=" + via, "http_proxy=" + via, "ALL_PROXY=" + via});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"([{"role":"tool","tool_call_id":"1","content":"{\"x\":1}"}])" "\n");
  EXPECT_TRUE(proxy.Records().empty());
  EXPECT_FALSE(server.Records().empty());
}

}  // namespace
}  // namespace tavrik::testing
