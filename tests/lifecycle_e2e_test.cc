// A server's life as the built binary sees it, and the binary's own: the
// handshake running out of time, a server that dies while a process it left
// behind holds its pipes, time limits at the clock's end, and signals that
// arrive while tavrik is still starting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_testing.h"
#include "harness.h"

namespace tavrik::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The method of every message the stdio fixture received, in order.
std::vector<std::string> RecordedMethods(const std::string& path) {
  std::vector<std::string> methods;
  for (const std::string& line : SplitLines(ReadFile(path))) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    const boost::json::value* method =
        !ec && v.is_object() ? v.as_object().if_contains("method") : nullptr;
    if (method == nullptr || !method->is_string()) {
      ADD_FAILURE() << "recorded line is not a request or notification: " << line;
      continue;
    }
    methods.emplace_back(method->as_string());
  }
  return methods;
}

// Every run here talks to 127.0.0.1 directly, whatever the machine's proxy
// settings.
std::vector<std::string> NoProxy() {
  return {"http_proxy=", "HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY=",
          "all_proxy=",  "ALL_PROXY=",  "no_proxy=",    "NO_PROXY="};
}

// A server that never answers initialize within the call's limit: the call
// times out, and the server hears nothing about it, for the handshake may
// not be cancelled.
TEST(Handshake, TimeLimitDuringItCancelsNothingOnTheWire) {
  const std::string timeout = "Error: timeout: call exceeded 700 ms";
  {
    SCOPED_TRACE("stdio");
    TempDir dir;
    std::string record = dir.File("record");
    std::string cfg = dir.Write(
        "mcp.json",
        Config({{"a", FixtureServer({"--no-initialize-response", "--record", record}, 700)}}));

    Outcome r = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "a__echo")}));

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ResultLine({ToolMessage("1", timeout)}) + "\n");
    // The close sequence closed the server's input, so it has read all.
    EXPECT_EQ(RecordedMethods(record), std::vector<std::string>{"initialize"});
  }
  struct Case {
    const char* name;
    const char* script;  // the HTTP fixture's
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      // The POST that carries initialize is never answered.
      {"streamable HTTP", R"({"rules":[{"rpc":"initialize","hang":true}]})", "/mcp", "http"},
      // The POST is accepted, and the answer never comes on the stream.
      {"SSE", R"({"mode":"sse","rules":[{"rpc":"initialize","status":202}]})", "/sse", "sse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::FixtureServer server(c.script);
    TempDir dir;
    std::string cfg = dir.Write(
        "mcp.json", Config({{"h", "{\"url\":" + JSONString(server.URL(c.path)) +
                                      ",\"type\":\"" + c.type + "\",\"timeout\":700}"}}));

    Outcome r = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "h__echo")}), NoProxy());

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ResultLine({ToolMessage("1", timeout)}) + "\n");
    // tavrik has exited: whatever it sent has been recorded.
    std::vector<std::string> bodies;
    for (const auto& req : server.Requests()) {
      if (req.method == "POST") bodies.push_back(req.body);
    }
    EXPECT_EQ(bodies.size(), 1u);
    EXPECT_THAT(bodies, ::testing::Contains(HasSubstr(R"("method":"initialize")")));
    EXPECT_THAT(bodies, ::testing::Each(::testing::Not(HasSubstr("notifications/cancelled"))));
  }
}

// Waits up to `limit` for `path` to exist; the fixtures that create such
// files have no other way to tell.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The pid a fixture's orphan wrote, killed when the test ends.
class Orphan {
 public:
  explicit Orphan(std::string pid_file) : pid_file_(std::move(pid_file)) {}
  ~Orphan() {
    if (auto pid = ReadPid(pid_file_, 0ms)) ::kill(*pid, SIGKILL);
  }
  std::optional<pid_t> pid(std::chrono::milliseconds limit) const {
    return ReadPid(pid_file_, limit);
  }

 private:
  std::string pid_file_;
};

// A server that exits while calls wait, leaving behind a process that holds
// its standard output (and input) open: the calls fail as soon as the
// server is gone, not when their limit ends, and so does every later one.
TEST(ServerExit, FailsWaitingCallsAtOnceThoughItsPipesStayOpen) {
  TempDir dir;
  Orphan orphan(dir.File("orphan"));
  // A limit no test run reaches: its end would only say that the calls
  // waited for it.
  std::string cfg = dir.Write("mcp.json", Config({{"a", FixtureServer({}, 600000)}}));
  const std::string closed =
      "Error: server 'a': connection closed: calling \"tools/call\": client is closing: EOF";

  Process p(TavrikBinary(), {"--config", cfg});
  p.Write(Batch({CallJSON("1", "a__sleep", R"({"ms":600000})"),
                 CallJSON("2", "a__exit",
                          R"({"code":5,"orphan_pid_file":)" + JSONString(dir.File("orphan")) +
                              "}")}));
  EXPECT_EQ(p.ReadLine(60s), ResultLine({ToolMessage("1", closed), ToolMessage("2", closed)}));
  p.Write(Batch({CallJSON("3", "a__echo")}));
  EXPECT_EQ(p.ReadLine(60s), ResultLine({ToolMessage("3", closed)}));
  Outcome r = p.Wait();

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "server \"a\": close: exit status 5\n");
  auto left = orphan.pid(10s);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(Alive(*left)) << "the orphan did not hold the pipes for the test";
}

// A time limit near the largest a configuration can hold is no limit: the
// deadline must not wrap around into the past.
TEST(TimeLimit, NearTheClocksEndNeverExpires) {
  const int64_t limits[] = {9223372036854, 9223372036855, INT64_MAX};
  for (int64_t limit : limits) {
    SCOPED_TRACE(limit);
    TempDir dir;
    std::string cfg = dir.Write("mcp.json", Config({{"a", FixtureServer({}, limit)}}));

    Outcome tools = RunTavrik({"tools", "--config", cfg});
    EXPECT_EQ(tools.status, 0);
    EXPECT_EQ(tools.err, "");
    EXPECT_THAT(tools.out, HasSubstr(R"("name":"a__echo")"));

    Outcome call = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "a__echo")}));
    EXPECT_EQ(call.status, 0);
    EXPECT_EQ(call.err, "");
    EXPECT_EQ(call.out, ResultLine({ToolMessage("1", "{}")}) + "\n");
  }
}

// An interrupt or termination request that arrives while tavrik is still
// starting, held by a preloaded library's initialiser (where libraries and
// static objects are set up, before main), is taken as any other: the run
// begins cancelled, reads nothing and ends normally, never by the signal's
// default action.
TEST(Signals, ArrivingWhileStartingCancelTheRun) {
  // Sanitizer runtimes want to be the first library loaded.
  std::string asan_options = "verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) {
    asan_options = std::string(given) + ":" + asan_options;
  }
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    std::string cfg = dir.Write("mcp.json", Config({{"a", FixtureServer({})}}));
    Process p(TavrikBinary(), {"--config", cfg},
              {std::string("LD_PRELOAD=") + TAVRIK_HOLD_START, "HOLD_START_DIR=" + dir.path(),
               "ASAN_OPTIONS=" + asan_options});
    ASSERT_TRUE(WaitForFile(dir.File("holding"), 30s)) << "the preloaded library never ran";
    p.Signal(sig);
    p.Signal(sig);  // a second one is absorbed as well
    dir.Write("release", "");
    // Standard input stays open: the cancelled run never reads it.
    EXPECT_TRUE(WaitGone(p.pid(), 30s)) << "tavrik still runs";
    Outcome r = p.Wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// A server that signals its own process group, as a shell wrapper cleaning
// up with `kill 0` does, reaches only its own processes: tavrik's run goes
// on and the call is answered.
TEST(Signals, ServerSignallingItsGroupLeavesTavrikRunning) {
  for (const char* sig : {"INT", "TERM"}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    std::string script = std::string("trap '' ") + sig + "; kill -" + sig + " 0; exec " +
                         Python() + " " + FixturePath("mcp_server.py");
    std::string entry = "{\"command\":\"/bin/sh\",\"args\":[\"-c\"," + JSONString(script) + "]}";
    std::string cfg = dir.Write("mcp.json", Config({{"a", entry}}));

    Outcome r = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "a__echo", R"({"n":1})")}));

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ResultLine({ToolMessage("1", R"({"n":1})")}) + "\n");
  }
}

}  // namespace
}  // namespace tavrik::testing
