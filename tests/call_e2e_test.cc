// Call mode end to end: the built binary reading call batches on standard
// input and answering on standard output, against the stdio fixture server,
// with the server's own view of the run taken from the files it writes
// (--record, --start-log, --pid-file, --env-file).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace tavrik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The messages the fixture received, parsed; a line that is not JSON fails
// the test.
std::vector<boost::json::object> Recorded(const std::string& path) {
  std::vector<boost::json::object> messages;
  for (const std::string& line : SplitLines(ReadFile(path))) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "recorded line is not a JSON object: " << line;
      continue;
    }
    messages.push_back(v.as_object());
  }
  return messages;
}

std::vector<boost::json::object> WithMethod(const std::vector<boost::json::object>& messages,
                                            std::string_view method) {
  std::vector<boost::json::object> found;
  for (const auto& m : messages) {
    if (const auto* v = m.if_contains("method"); v && v->is_string() && v->as_string() == method) {
      found.push_back(m);
    }
  }
  return found;
}

// The process ids of every start of the fixture (--start-log).
std::vector<pid_t> Starts(const std::string& path) {
  std::vector<pid_t> pids;
  for (const std::string& line : SplitLines(ReadFile(path))) {
    pids.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return pids;
}

// Waits until the fixture has recorded `count` messages of `method`; the
// fixture has no other way to say that a message arrived.
bool WaitRecorded(const std::string& path, std::string_view method, size_t count,
                  std::chrono::milliseconds limit = 20s) {
  auto until = Clock::now() + limit;
  while (WithMethod(Recorded(path), method).size() < count) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string WriteConfig(const TempDir& dir,
                        const std::vector<std::pair<std::string, std::string>>& servers) {
  return dir.Write("mcp.json", Config(servers));
}

TEST(CallMode, TwentyCallsOfOneBatchShareOneChild) {
  TempDir dir;
  std::string record = dir.File("record"), starts = dir.File("starts");
  std::string cfg =
      WriteConfig(dir, {{"a", FixtureServer({"--record", record, "--start-log", starts})}});
  std::vector<std::string> calls, want;
  for (int i = 0; i < 20; i++) {
    std::string id = "call_" + std::to_string(i);
    std::string args = "{\"i\":" + std::to_string(i) + "}";
    calls.push_back(CallJSON(id, "a__echo", args));
    want.push_back(ToolMessage(id, args));
  }

  Outcome r = RunTavrik({"--config", cfg}, Batch(calls));

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, ResultLine(want) + "\n");
  EXPECT_EQ(Starts(starts).size(), 1u);
  auto messages = Recorded(record);
  EXPECT_EQ(WithMethod(messages, "initialize").size(), 1u);
  EXPECT_EQ(WithMethod(messages, "tools/call").size(), 20u);
}

TEST(CallMode, TwoServersConnectInParallel) {
  TempDir dir;
  constexpr auto kDelay = 1500ms;
  std::string delay = std::to_string(kDelay.count());
  std::string cfg = WriteConfig(
      dir, {{"a", FixtureServer({"--startup-delay-ms", delay, "--pid-file", dir.File("a.pid")})},
            {"b", FixtureServer({"--startup-delay-ms", delay, "--pid-file", dir.File("b.pid")})}});

  Outcome r = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "a__echo", R"({"s":"a"})"),
                                                  CallJSON("2", "b__echo", R"({"s":"b"})")}));

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, ResultLine({ToolMessage("1", R"({"s":"a"})"), ToolMessage("2", R"({"s":"b"})")}) + "\n");
  // One after the other, the second child would start only once the first
  // had answered, a whole delay later, and the run would take both delays.
  auto a_started = std::filesystem::last_write_time(dir.File("a.pid"));
  auto b_started = std::filesystem::last_write_time(dir.File("b.pid"));
  auto apart = a_started > b_started ? a_started - b_started : b_started - a_started;
  EXPECT_LT(apart, kDelay * 2 / 3);
  EXPECT_LT(r.elapsed, kDelay * 2);
}

// A connection that is not open within the call's limit: the call times
// out, the attempt is abandoned and its child stopped before tavrik exits,
// and the next call (on a later line) starts afresh.
TEST(CallMode, SlowConnectIsAbandonedAndRetried) {
  struct Case {
    const char* name;
    const char* slow_flag;    // what keeps the fixture from answering in time
    bool records_initialize;  // whether it reads initialize before the limit
  };
  const Case cases[] = {
      {"slow to start", "--startup-delay-ms", false},
      {"slow to answer initialize", "--initialize-delay-ms", true},
  };
  const std::string timeout_text = "Error: timeout: call exceeded 500 ms";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string record = dir.File("record"), starts = dir.File("starts");
    std::string cfg = WriteConfig(
        dir, {{"a", FixtureServer({c.slow_flag, "1500", "--record", record, "--start-log", starts},
                                  500)}});

    Process p(TavrikBinary(), {"--config", cfg});
    auto sent = Clock::now();
    p.Write(Batch({CallJSON("1", "a__echo")}));
    EXPECT_EQ(p.ReadLine(20s), ResultLine({ToolMessage("1", timeout_text)}));
    auto answered = Clock::now() - sent;
    EXPECT_GT(answered, 400ms);
    EXPECT_LT(answered, 5s);

    p.Write(Batch({CallJSON("2", "a__echo")}));
    EXPECT_EQ(p.ReadLine(20s), ResultLine({ToolMessage("2", timeout_text)}));
    Outcome r = p.Wait();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ResultLine({ToolMessage("1", timeout_text)}) + "\n" +
                         ResultLine({ToolMessage("2", timeout_text)}) + "\n");
    std::vector<pid_t> pids = Starts(starts);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);
    for (pid_t pid : pids) EXPECT_FALSE(Alive(pid)) << "child " << pid << " outlived the run";
    if (c.records_initialize) {
      EXPECT_EQ(WithMethod(Recorded(record), "initialize").size(), 2u);
    }
  }
}

TEST(CallMode, CallTimeoutCancelsTheRequestOnTheServer) {
  TempDir dir;
  std::string record = dir.File("record");
  std::string cfg = WriteConfig(dir, {{"a", FixtureServer({"--record", record}, 1500)}});

  Outcome r =
      RunTavrik({"--config", cfg}, Batch({CallJSON("slow", "a__sleep", R"({"ms":10000})")}));

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, ResultLine({ToolMessage("slow", "Error: timeout: call exceeded 1500 ms")}) + "\n");
  EXPECT_GT(r.elapsed, 1400ms);
  EXPECT_LT(r.elapsed, 6s);

  auto messages = Recorded(record);
  auto calls = WithMethod(messages, "tools/call");
  ASSERT_EQ(calls.size(), 1u);
  auto cancels = WithMethod(messages, "notifications/cancelled");
  ASSERT_EQ(cancels.size(), 1u);
  boost::json::object want_params{{"requestId", calls[0].at("id")},
                                  {"reason", "context deadline exceeded"}};
  EXPECT_EQ(cancels[0].at("params"), boost::json::value(want_params));
}

// Without a configured limit (absent, or 0) a call may run far longer than
// any short limit; the 60-second default itself is ServerTimeout's unit test.
TEST(CallMode, NoConfiguredTimeoutLetsLongCallsFinish) {
  TempDir dir;
  std::string zero = FixtureServer({});
  zero.insert(zero.size() - 1, ",\"timeout\":0");
  std::string cfg = WriteConfig(dir, {{"absent", FixtureServer({})}, {"zero", zero}});

  Outcome r = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "absent__sleep", R"({"ms":2000})"),
                                                  CallJSON("2", "zero__sleep", R"({"ms":2000})")}));

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, ResultLine({ToolMessage("1", "slept"), ToolMessage("2", "slept")}) + "\n");
  EXPECT_GT(r.elapsed, 2000ms);
}

TEST(CallMode, UnknownServerContactsNoServer) {
  TempDir dir;
  std::string record = dir.File("record"), starts = dir.File("starts");
  std::string cfg =
      WriteConfig(dir, {{"a", FixtureServer({"--record", record, "--start-log", starts})}});

  Outcome r = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "ghost__x")}));

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, ResultLine({ToolMessage("1", "Error: unknown tool: ghost__x")}) + "\n");
  EXPECT_FALSE(std::filesystem::exists(starts));
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A session whose server went away stays in place: later calls fail with
// the session's words and nothing restarts the server.
TEST(CallMode, ServerThatExitsIsNotRestarted) {
  TempDir dir;
  std::string record = dir.File("record"), starts = dir.File("starts");
  std::string cfg =
      WriteConfig(dir, {{"a", FixtureServer({"--record", record, "--start-log", starts})}});
  const std::string closed =
      "Error: server 'a': connection closed: calling \"tools/call\": client is closing: EOF";

  Process p(TavrikBinary(), {"--config", cfg});
  p.Write(Batch({CallJSON("1", "a__exit", R"({"code":3})")}));
  EXPECT_EQ(p.ReadLine(20s), ResultLine({ToolMessage("1", closed)}));
  p.Write(Batch({CallJSON("2", "a__echo"), CallJSON("3", "a__echo")}));
  EXPECT_EQ(p.ReadLine(20s), ResultLine({ToolMessage("2", closed), ToolMessage("3", closed)}));
  p.Write(Batch({CallJSON("4", "a__echo")}));
  EXPECT_EQ(p.ReadLine(20s), ResultLine({ToolMessage("4", closed)}));
  Outcome r = p.Wait();

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Starts(starts).size(), 1u);
  auto messages = Recorded(record);
  EXPECT_EQ(WithMethod(messages, "initialize").size(), 1u);
  EXPECT_EQ(WithMethod(messages, "tools/call").size(), 1u);
}

// An interrupt while a slow call runs and input is still waiting: the lines
// already read are all answered, nothing more is read although standard
// input stays open, the server is stopped, and a second signal changes none
// of that.
TEST(CallMode, InterruptAnswersStartedLinesAndStops) {
  struct Case {
    const char* name;
    int sig;
  };
  const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string record = dir.File("record"), pid_file = dir.File("pid");
    // A server that only stops when tavrik's close sequence signals it.
    std::string cfg =
        WriteConfig(dir, {{"a", FixtureServer({"--record", record, "--pid-file", pid_file,
                                               "--on-stdin-close", "ignore"})}});

    // Line 1 holds the writer; 64 more lines fill its queue and the
    // reading loop waits, with line 66 read, to queue it. Lines 67 on are
    // never started. Line 65 is a second slow call: its request leaves at
    // the latest when the loop is about to wait for room, so once the server
    // has both calls, line 66 has been read. (Requests made while input is
    // at hand may wait for that moment, so the first call alone says nothing
    // about how far the loop has got. Lines 65 and 66 both lie well inside
    // the input's second 4 KiB, so no refill of the reader sends line 65's
    // request earlier.)
    constexpr int kLines = 100, kStarted = 66, kSecondSleep = 65;
    const std::string canceled = "Error: server 'a': context canceled";
    std::string input;
    for (int i = 1; i <= kLines; i++) {
      std::string id = std::to_string(i);
      input += Batch({i == 1 || i == kSecondSleep ? CallJSON(id, "a__sleep", R"({"ms":30000})")
                                                  : CallJSON(id, "ghost__x")});
    }
    Process p(TavrikBinary(), {"--config", cfg});
    p.Write(input);
    ASSERT_TRUE(WaitRecorded(record, "tools/call", 2));
    auto server = ReadPid(pid_file, 10s);
    ASSERT_TRUE(server.has_value());

    auto signalled = Clock::now();
    p.Signal(c.sig);
    EXPECT_EQ(p.ReadLine(10s), ResultLine({ToolMessage("1", canceled)}));
    // tavrik is now closing the server, which takes it a second.
    p.Signal(c.sig);
    for (int i = 2; i <= kStarted; i++) {
      std::string id = std::to_string(i);
      EXPECT_EQ(p.ReadLine(10s),
                ResultLine({ToolMessage(id, i == kSecondSleep ? canceled
                                                              : "Error: unknown tool: ghost__x")}))
          << "line " << i;
    }
    EXPECT_TRUE(WaitGone(p.pid(), 10s)) << "tavrik still runs with its input open";
    auto exited = Clock::now() - signalled;
    EXPECT_LT(exited, 4s);
    EXPECT_FALSE(Alive(*server)) << "server outlived tavrik";

    Outcome r = p.Wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(SplitLines(r.out).size(), static_cast<size_t>(kStarted));
    // The server ignored its closed input, so the close had to stop it.
    EXPECT_EQ(r.err, "server \"a\": close: signal: terminated\n");
    auto cancels = WithMethod(Recorded(record), "notifications/cancelled");
    ASSERT_EQ(cancels.size(), 2u);
    for (const auto& cancel : cancels) {
      EXPECT_EQ(cancel.at("params").at("reason"), "context canceled");
    }
  }
}

// A server that ignores both its closed input and SIGTERM cannot be closed
// within the 2 seconds tavrik allows at the end; it must still not outlive
// tavrik.
TEST(CallMode, ServerThatWillNotStopDoesNotOutliveTavrik) {
  TempDir dir;
  std::string pid_file = dir.File("pid");
  std::string cfg =
      WriteConfig(dir, {{"a", FixtureServer({"--pid-file", pid_file, "--on-stdin-close", "ignore",
                                             "--ignore-sigterm"})}});

  Outcome r = RunTavrik({"--config", cfg}, Batch({CallJSON("1", "a__echo")}));

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ResultLine({ToolMessage("1", "{}")}) + "\n");
  // The close sequence's kill comes due just as the 2 s run out: either may
  // come first.
  EXPECT_THAT(r.err, ::testing::AnyOf("server \"a\": close: context deadline exceeded\n",
                                      "server \"a\": close: signal: killed\n"));
  EXPECT_GT(r.elapsed, 1900ms);
  EXPECT_LT(r.elapsed, 10s);
  auto server = ReadPid(pid_file, 0ms);
  ASSERT_TRUE(server.has_value());
  // Gone means dead; reaping it is up to whoever inherited it.
  EXPECT_TRUE(WaitGone(*server, 2s)) << "server outlived tavrik";
  if (Alive(*server)) ::kill(*server, SIGKILL);
}

TEST(CallMode, BadLinesAreAnsweredInPlace) {
  const std::string echo1 = Batch({CallJSON("1", "a__echo", R"({"n":1})")});
  const std::string echo3 = Batch({CallJSON("3", "a__echo", R"({"n":3})")});
  const std::string out1 = ResultLine({ToolMessage("1", R"({"n":1})")});
  const std::string out3 = ResultLine({ToolMessage("3", R"({"n":3})")});
  const std::string not_array =
      R"({"error":{"line":2,"message":"input line is not a JSON array"}})";
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want_out;
    int want_status;
    std::string want_err;
    bool server_started;
  };
  const Case cases[] = {
      {"malformed line among valid ones",
       echo1 + "{\"id\":\"2\"}\n" + echo3,
       {out1, not_array, out3},
       1,
       "line 2: input line is not a JSON array\n",
       true},
      {"blank lines before a malformed one are not counted",
       echo1 + "\n\r\n{}\n" + echo3,
       {out1, not_array, out3},
       1,
       "line 2: input line is not a JSON array\n",
       true},
      {"last line without a line feed",
       echo1 + echo3.substr(0, echo3.size() - 1),
       {out1, out3},
       0,
       "",
       true},
      {"empty input", "", {}, 0, "", false},
      {"blank lines only", "\n\r\n\n", {}, 0, "", false},
      {"malformed lines only",
       "[\nnull\n",
       {R"({"error":{"line":1,"message":"invalid JSON: incomplete JSON at offset 1"}})", not_array},
       1,
       "line 1: invalid JSON: incomplete JSON at offset 1\nline 2: input line is not a JSON "
       "array\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string starts = dir.File("starts");
    std::string cfg = WriteConfig(dir, {{"a", FixtureServer({"--start-log", starts})}});

    Outcome r = RunTavrik({"--config", cfg}, c.input);

    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(SplitLines(r.out), c.want_out);
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(std::filesystem::exists(starts), c.server_started);
  }
}

// A member name given more than once, in one spelling or in several, is
// read from its last occurrence, in the caller's call objects and in the
// server's results alike.
TEST(CallMode, RepeatedMemberNamesTakeTheLastOccurrence) {
  TempDir dir;
  std::string script =
      dir.Write("script.json", R"({"tools":[{"name":"t","text":"ran t"},{"name":"u","text":"ran u"}]})");
  std::string cfg = WriteConfig(dir, {{"s", FixtureServer({"--script", script})}});
  // The server's reply to a write_stdout call, written as it stands.
  auto reply = [](std::string_view id, std::string_view result) {
    std::string text = R"({"jsonrpc":"2.0","id":$ID,"result":)" + std::string(result) + "}\n";
    return R"({"id":")" + std::string(id) +
           R"(","type":"function","function":{"name":"s__write_stdout","arguments":)" +
           JSONString(R"({"text":)" + JSONString(text) + "}") + "}}";
  };
  struct Case {
    const char* name;
    std::string call;
    std::string want;  // the output line
  };
  const Case cases[] = {
      {"function name", R"({"id":"1","function":{"name":"s__x","NAME":"s__t","name":"s__u"}})",
       ResultLine({ToolMessage("1", "ran u")})},
      {"id", R"({"id":"a","ID":"b","id":"c","function":{"name":"s__u"}})",
       ResultLine({ToolMessage("c", "ran u")})},
      {"type",
       R"({"id":"3","type":"bogus","TYPE":"Bogus","type":"function","function":{"name":"s__u"}})",
       ResultLine({ToolMessage("3", "ran u")})},
      {"arguments",
       R"({"id":"4","function":{"name":"s__echo","arguments":"{\"a\":1}",)"
       R"("ARGUMENTS":"{\"a\":2}","arguments":"{\"a\":3}"}})",
       ResultLine({ToolMessage("4", R"({"a":3})")})},
      {"a wrong kind given first is replaced",
       R"({"id":5,"Id":"x","id":"5","function":{"name":"s__u"}})",
       ResultLine({ToolMessage("5", "ran u")})},
      {"a wrong kind given last is read",
       R"({"id":"6","Id":"x","id":6,"function":{"name":"s__u"}})",
       R"({"error":{"line":6,"message":"call 0: invalid call object: cannot read number into )"
       R"(field \"id\" of type string"}})"},
      {"isError in the result",
       reply("7", R"({"content":[{"type":"text","text":"ok"}],)"
                  R"("isError":false,"IsError":true,"isError":false})"),
       ResultLine({ToolMessage("7", "ok")})},
      {"text of an item",
       reply("8", R"({"content":[{"type":"text","text":"a","TEXT":"b","text":"c"}]})"),
       ResultLine({ToolMessage("8", "c")})},
  };
  std::string input;
  for (const Case& c : cases) input += Batch({c.call});

  Outcome r = RunTavrik({"--config", cfg}, input);

  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), std::size(cases)) << r.err;
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[i], cases[i].want);
  }
  EXPECT_EQ(r.err,
            "line 6: call 0: invalid call object: cannot read number into field \"id\" of type "
            "string\n");
  EXPECT_EQ(r.status, 1);
}

// Structured content that cannot be written as JSON (a number beyond the
// double range) never passes for an empty success: the items stand in, and
// with no text from them the call fails and says why.
TEST(CallMode, UnwritableStructuredContentIsNeverAnEmptySuccess) {
  TempDir dir;
  std::string cfg = WriteConfig(dir, {{"s", FixtureServer({})}});
  struct Case {
    const char* name;
    std::string result;  // as the server writes it
    std::string want;    // the content
  };
  const Case cases[] = {
      {"no items", R"({"content":[],"structuredContent":{"n":1e400}})",
       "Error: structured content cannot be written as JSON: unsupported value: +Inf"},
      {"an empty text item",
       R"({"content":[{"type":"text","text":""}],"structuredContent":[-1e999]})",
       "Error: structured content cannot be written as JSON: unsupported value: -Inf"},
      {"marked as an error too", R"({"content":[],"structuredContent":1e400,"isError":true})",
       "Error: structured content cannot be written as JSON: unsupported value: +Inf"},
      {"items stand in", R"({"content":[{"type":"text","text":"n is huge"}],"structuredContent":{"n":1e400}})",
       "n is huge"},
  };
  std::vector<std::string> calls, want;
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string id = "c" + std::to_string(i);
    std::string text = R"({"jsonrpc":"2.0","id":$ID,"result":)" + cases[i].result + "}\n";
    calls.push_back(CallJSON(id, "s__write_stdout", R"({"text":)" + JSONString(text) + "}"));
    want.push_back(ToolMessage(id, cases[i].want));
  }

  Outcome r = RunTavrik({"--config", cfg}, Batch(calls));

  EXPECT_EQ(r.out, ResultLine(want) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Values quoted in messages show every character that is not printable as
// an escape: format characters, separators and unassigned code points could
// otherwise hide or reorder what the message shows.
TEST(CallMode, MessagesEscapeCharactersThatAreNotPrintable) {
  struct Case {
    const char* name;
    std::string type;    // the call's type, UTF-8
    std::string shown;   // as the message quotes it
  };
  const Case cases[] = {
      {"Arabic letter mark", "a\xD8\x9C" "b", R"("a\u061cb")"},
      {"Mongolian vowel separator", "\xE1\xA0\x8E", R"("\u180e")"},
      {"Arabic number signs", "\xD8\x80\xD8\x85", R"("\u0600\u0605")"},
      {"tag characters", "\xF3\xA0\x80\xA0\xF3\xA0\x81\xBF", R"("\U000e0020\U000e007f")"},
      {"unassigned code point", "\xCD\xB8", R"("\u0378")"},
      {"ideographic space", "\xE3\x80\x80", R"("\u3000")"},
      {"printable letters and marks as they are", "e\xCC\x81\xC3\xA9",
       "\"e\xCC\x81\xC3\xA9\""},
  };
  TempDir dir;
  std::string cfg = WriteConfig(dir, {{"s", FixtureServer({})}});
  std::vector<std::string> calls, want;
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string id = std::to_string(i);
    calls.push_back(R"({"id":")" + id + R"(","type":)" + JSONString(cases[i].type) +
                    R"(,"function":{"name":"s__echo"}})");
    want.push_back(ToolMessage(id, "Error: invalid request: unexpected call type " +
                                       cases[i].shown));
  }

  Outcome r = RunTavrik({"--config", cfg}, Batch(calls));

  EXPECT_EQ(r.out, ResultLine(want) + "\n");
  EXPECT_EQ(r.status, 0);
}

TEST(CallMode, ConfigurationErrorsStopBeforeAnyServer) {
  TempDir dir;
  std::string starts = dir.File("starts");
  std::string ok = FixtureServer({"--start-log", starts});
  std::string missing = dir.File("absent.json");
  struct Case {
    std::string name;
    std::string config_path;
    std::string want_err;
  };
  const Case cases[] = {
      {"missing file", missing,
       "read config file \"" + missing + "\": open " + missing + ": no such file or directory\n"},
      {"server name with the separator",
       dir.Write("bad-name.json", Config({{"a__b", ok}, {"ok", ok}})),
       "invalid server name \"a__b\": server names must not contain \"__\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = RunTavrik({"--config", c.config_path}, Batch({CallJSON("1", "ok__echo")}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_FALSE(std::filesystem::exists(starts));
  }
}

// Lines leave in input order, each as soon as it and every line before it
// are done: both arrive while standard input is still open.
TEST(CallMode, SlowBatchIsWrittenBeforeAFastOneAndEachLineAtOnce) {
  TempDir dir;
  std::string cfg = WriteConfig(dir, {{"a", FixtureServer({})}});

  Process p(TavrikBinary(), {"--config", cfg});
  p.Write(Batch({CallJSON("s1", "a__sleep", R"({"ms":300})"),
                 CallJSON("s2", "a__sleep", R"({"ms":300})")}) +
          Batch({CallJSON("f", "a__echo", R"({"fast":true})")}));
  EXPECT_EQ(p.ReadLine(20s), ResultLine({ToolMessage("s1", "slept"), ToolMessage("s2", "slept")}));
  EXPECT_EQ(p.ReadLine(20s), ResultLine({ToolMessage("f", R"({"fast":true})")}));
  Outcome r = p.Wait();

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(CallMode, SecretInAFailureIsMaskedButToolOutputIsNot) {
  TempDir dir;
  const std::string secret = "tok-5ecret-77";
  std::string server = FixtureServer({});
  server.insert(server.size() - 1, R"(,"env":{"API_KEY":"${SECRET_TOKEN}"})");
  std::string cfg = WriteConfig(dir, {{"a", server}});

  Outcome r =
      RunTavrik({"--config", cfg},
                Batch({CallJSON("1", "a__fail", R"({"message":"rejected key )" + secret + R"("})"),
                       CallJSON("2", "a__echo", R"({"key":")" + secret + R"("})")}),
                {"SECRET_TOKEN=" + secret});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, ResultLine({ToolMessage("1",
                                      "Error: server 'a': calling \"tools/call\": rejected key "
                                      "***REDACTED***"),
                               ToolMessage("2", R"({"key":")" + secret + R"("})")}) +
                       "\n");
}

// The child sees only the inherited variables that are set, plus its
// configured ones; what it writes on its standard error goes nowhere.
TEST(CallMode, ChildEnvironmentAndStderr) {
  TempDir dir;
  std::string env_file = dir.File("env.json");
  std::string server = FixtureServer({"--env-file", env_file, "--stderr-noise", "NOISE"});
  server.insert(server.size() - 1, R"(,"env":{"API_KEY":"${SECRET_TOKEN}","EXTRA":"x"})");
  std::string cfg = WriteConfig(dir, {{"a", server}});

  // TERM is left unset; LANG and OTHER are not passed on.
  Process p("/usr/bin/env", {"-i", "HOME=/home/tester", "LOGNAME=lg", "PATH=/usr/bin:/bin",
                             "SHELL=/bin/sh", "USER=u", "LANG=C.UTF-8", "OTHER=1",
                             "SECRET_TOKEN=key-9", TavrikBinary(), "--config", cfg});
  p.Write(Batch({CallJSON("1", "a__echo")}));
  Outcome r = p.Wait();

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ResultLine({ToolMessage("1", "{}")}) + "\n");
  EXPECT_EQ(r.err, "");
  boost::json::value written = boost::json::parse(ReadFile(env_file));
  std::map<std::string, std::string> got;
  for (const auto& [name, value] : written.at("env").as_object()) {
    got[std::string(name)] = std::string(value.as_string());
  }
  std::map<std::string, std::string> want = {{"HOME", "/home/tester"},
                                             {"LOGNAME", "lg"},
                                             {"PATH", "/usr/bin:/bin"},
                                             {"SHELL", "/bin/sh"},
                                             {"USER", "u"},
                                             {"API_KEY", "key-9"},
                                             {"EXTRA", "x"}};
  EXPECT_EQ(got, want);
}

// A parent may leave tavrik's standard streams in non-blocking mode (a
// Node.js parent with inherited stdio does). Megabytes through 64 KiB pipes
// make both sides find their pipe empty or full many times over; "not now"
// must never count as a failed read or write.
TEST(CallMode, NonBlockingStandardStreamsLoseNothing) {
  TempDir dir;
  std::string cfg = WriteConfig(dir, {{"a", FixtureServer({})}});
  const std::string text(1000, 'x');
  const std::string args = "{\"text\":\"" + text + "\"}";
  constexpr int kLines = 2000;
  std::string input, want;
  for (int i = 0; i < kLines; i++) {
    std::string id = std::to_string(i);
    input += Batch({CallJSON(id, "a__echo", args), CallJSON(id + "b", "ghost__x")});
    want += ResultLine({ToolMessage(id, args), ToolMessage(id + "b", "Error: unknown tool: ghost__x")}) +
            "\n";
  }
  // The flag belongs to the open pipe, so setting it here, before the exec,
  // is what a parent's setting it looks like to tavrik.
  const char* script =
      "import fcntl, os, sys\n"
      "for fd in (0, 1, 2):\n"
      "    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  Process p(Python(), {"-c", script, TavrikBinary(), "--config", cfg, "--verbose"});
  p.Write(input);
  Outcome r = p.Wait(120s);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SplitLines(r.out).size(), static_cast<size_t>(kLines));
  EXPECT_TRUE(r.out == want) << "output differs from the expected lines";
}

// Calls made while their server starts wait in one queue and reach it in the
// order they were read, once it has answered initialize.
TEST(CallMode, CallsWaitingForAServerReachItInInputOrder) {
  TempDir dir;
  std::string record = dir.File("record");
  std::string cfg = WriteConfig(
      dir, {{"a", FixtureServer({"--record", record, "--initialize-delay-ms", "1500"})}});
  constexpr int kLines = 12;
  std::string input, want;
  std::vector<std::string> order;
  for (int i = 1; i <= kLines; i++) {
    std::string id = std::to_string(i), args = "{\"i\":" + id + "}";
    input += Batch({CallJSON(id, "a__echo", args)});
    want += ResultLine({ToolMessage(id, args)}) + "\n";
    order.push_back(args);
  }

  Outcome r = RunTavrik({"--config", cfg}, input);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  std::vector<std::string> arrived;
  for (const auto& call : WithMethod(Recorded(record), "tools/call")) {
    arrived.push_back(boost::json::serialize(call.at("params").at("arguments")));
  }
  EXPECT_EQ(arrived, order);
}

// A thousand calls waiting for a server that takes two seconds to start cost
// memory, not a thread each.
TEST(CallMode, CallsWaitingForAServerHoldNoThreads) {
  TempDir dir;
  std::string pid_file = dir.File("pid");
  std::string cfg = WriteConfig(
      dir, {{"a", FixtureServer({"--pid-file", pid_file, "--initialize-delay-ms", "2000"})}});
  constexpr int kCalls = 1000;
  std::vector<std::string> calls, want;
  for (int i = 0; i < kCalls; i++) {
    std::string id = std::to_string(i), args = "{\"i\":" + id + "}";
    calls.push_back(CallJSON(id, "a__echo", args));
    want.push_back(ToolMessage(id, args));
  }

  Process p(TavrikBinary(), {"--config", cfg});
  p.Write(Batch(calls));
  ASSERT_TRUE(ReadPid(pid_file, 20s).has_value());
  // Sampled while the server starts and the calls wait for it, until the
  // line is answered.
  int most = 0;
  std::optional<std::string> line;
  auto until = Clock::now() + 60s;
  while (!line && Clock::now() < until) {
    most = std::max(most, Threads(p.pid()));
    line = p.ReadLine(50ms);
  }
  EXPECT_EQ(line, ResultLine(want));
  EXPECT_GT(most, 0);
  EXPECT_LE(most, 64);
  Outcome r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace tavrik::testing
