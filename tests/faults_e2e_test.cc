// Hostile and broken input end to end: bytes that no JSON reader should
// have to meet, on standard input and from servers; a server that floods its
// output; an orchestrator that stops reading. Every line still gets its own
// answer or its error line, nothing crashes or hangs, and the exit status
// says whether any line failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace tavrik::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD as written

// A call line whose members are given as raw bytes, for bytes that no JSON
// writer would produce.
std::string RawCall(std::string_view id, std::string_view type, std::string_view name,
                    std::string_view args) {
  std::string call = "{\"id\":";
  call.append(id).append(",\"type\":").append(type).append(",\"function\":{\"name\":");
  call.append(name).append(",\"arguments\":").append(args).append("}}");
  return "[" + call + "]\n";
}

std::string ErrorLine(int line, std::string_view message) {
  return "{\"error\":{\"line\":" + std::to_string(line) + ",\"message\":" + JSONString(message) +
         "}}";
}

// `open` repeated `depth` times, then `close` as often.
std::string Nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// The content of each tool message of an output line, in order.
std::vector<std::string> Contents(const std::string& line) {
  std::vector<std::string> contents;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_array()) {
    ADD_FAILURE() << "not a batch line: " << line.substr(0, 200);
    return contents;
  }
  for (const auto& m : v.as_array()) {
    const auto* content = m.is_object() ? m.as_object().if_contains("content") : nullptr;
    if (content == nullptr || !content->is_string()) {
      ADD_FAILURE() << "not a tool message in " << line.substr(0, 200);
      continue;
    }
    contents.emplace_back(content->as_string());
  }
  return contents;
}

TEST(BadInput, EveryFieldTakesBadBytesAndEachLineIsAnsweredInPlace) {
  TempDir dir;
  std::string record = dir.File("record");
  std::string cfg =
      dir.Write("mcp.json", Config({{"a", FixtureServer({"--record", record}, 30000)}}));
  const std::string fn = "\"function\"", echo = "\"a__echo\"", none = "\"{}\"";
  const std::string deep_args = "{\"a\":" + Nested(9999) + "}";  // 10,000 levels
  struct Case {
    std::string name;
    std::string line;
    std::string want;  // the output line
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 in the id", RawCall("\"\xFF" "1\"", fn, echo, none),
       ResultLine({ToolMessage(kReplacement + "1", "{}")})},
      {"invalid UTF-8 in the type", RawCall("\"2\"", "\"\xFF\"", echo, none),
       ResultLine({ToolMessage(
           "2", "Error: invalid request: unexpected call type \"\\xff\"")})},
      {"invalid UTF-8 in the server name", RawCall("\"3\"", fn, "\"\xFE__echo\"", none),
       ResultLine({ToolMessage("3", "Error: unknown tool: " + kReplacement + "__echo")})},
      {"invalid UTF-8 in the tool name reaches the server as U+FFFD",
       RawCall("\"4\"", fn, "\"a__ech\xFF\"", none),
       ResultLine({ToolMessage("4", "Error: server 'a': calling \"tools/call\": unknown tool 'ech" +
                                        kReplacement + "'")})},
      {"invalid UTF-8 in the arguments",
       RawCall("\"5\"", fn, echo, "\"{\\\"s\\\":\\\"\xFF\xC3\\\"}\""),
       ResultLine({ToolMessage("5", "{\"s\":\"" + kReplacement + kReplacement + "\"}")})},
      {"escaped NUL in the arguments", RawCall("\"6\"", fn, echo, "\"{\\\"s\\\":\\\"\\\\u0000\\\"}\""),
       ResultLine({ToolMessage("6", "{\"s\":\"\\u0000\"}")})},
      {"raw NUL byte in the id", RawCall(std::string("\"7\0\"", 4), fn, echo, none),
       ErrorLine(7, "invalid JSON: syntax error at offset 9")},
      {"lone surrogate escaped in the id", RawCall("\"\\ud800\"", fn, echo, none),
       ResultLine({ToolMessage(kReplacement, "{}")})},
      {"lone surrogate escaped in the arguments, sent on as written",
       RawCall("\"9\"", fn, echo, "\"{\\\"s\\\":\\\"a\\\\udc00b\\\"}\""),
       ResultLine({ToolMessage("9", "{\"s\":\"a" + kReplacement + "b\"}")})},
      {"arguments nested 10,000 deep", RawCall("\"10\"", fn, echo, JSONString(deep_args)),
       ResultLine({ToolMessage("10", deep_args)})},
      {"arguments nested 10,001 deep",
       RawCall("\"11\"", fn, echo, JSONString("{\"a\":" + Nested(10000) + "}")),
       ResultLine({ToolMessage("11", "Error: invalid arguments: too deep at offset 10004")})},
      {"a line nested 10,001 deep", Nested(10001) + "\n",
       ErrorLine(12, "invalid JSON: too deep at offset 10000")},
      {"a number beyond double range where a text belongs", RawCall("1e400", fn, echo, none),
       ErrorLine(13, "call 0: invalid call object: cannot read number into field \"id\" of type "
                     "string")},
      {"binary garbage", std::string("\x00\x01\x02garbage\xFF\xFE\n", 13),
       ErrorLine(14, "invalid JSON: syntax error at offset 0")},
  };
  std::string input;
  for (const Case& c : cases) input += c.line;
  // Numbers beyond double range are the server's to read: sent on exactly.
  input += Batch({CallJSON("15", "a__sleep", R"({"ms":0,"x":1e400,"y":-1e400,"z":1e-400})")});

  Outcome r = RunTavrik({"--config", cfg}, input);

  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), cases.size() + 1) << r.err;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[i], cases[i].want);
  }
  EXPECT_EQ(lines.back(), ResultLine({ToolMessage("15", "slept")}));
  EXPECT_THAT(ReadFile(record), HasSubstr(R"("arguments":{"ms":0,"x":1e400,"y":-1e400,"z":1e-400})"));
  EXPECT_EQ(r.status, 1);  // some lines got error lines
  EXPECT_EQ(r.signal, 0);
}

TEST(BadInput, OverlongLineIsRefusedWhileLinesNearTheLimitRun) {
  TempDir dir;
  std::string cfg = dir.Write("mcp.json", Config({{"a", FixtureServer({}, 60000)}}));
  constexpr size_t kLimit = 16 << 20;
  // A call whose line is exactly at the limit, without its line feed.
  const std::string head =
      R"([{"id":"big","type":"function","function":{"name":"a__echo","arguments":"{\"s\":\")";
  const std::string tail = R"(\"}"}}])";
  std::string padding(kLimit - head.size() - tail.size(), 'p');
  std::string at_limit = head + padding + tail + "\n";
  ASSERT_EQ(at_limit.size(), kLimit + 1);
  std::string over = "[" + std::string(kLimit, ' ') + "]\n";

  Outcome r = RunTavrik({"--config", cfg},
                        at_limit + over + Batch({CallJSON("after", "a__echo", R"({"n":3})")}),
                        {}, 120s);

  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  // Compared without printing 16 MiB on a failure.
  EXPECT_TRUE(lines[0] == ResultLine({ToolMessage("big", R"({"s":")" + padding + R"("})")}))
      << lines[0].substr(0, 200);
  EXPECT_EQ(lines[1], ErrorLine(2, "input line exceeds 16 MiB limit"));
  EXPECT_EQ(lines[2], ResultLine({ToolMessage("after", R"({"n":3})")}));
  EXPECT_EQ(r.err, "line 2: input line exceeds 16 MiB limit\n");
  EXPECT_EQ(r.status, 1);
}

// Server replies written byte for byte by the fixture (its write_stdout
// tool): each case has a server of its own, since some of them end their
// session, and every call must still get its answer at once.
TEST(BadReplies, EachIsAnsweredAndOnlyItsOwnSessionCanEnd) {
  auto reply = [](std::string_view result) {
    return R"({"jsonrpc":"2.0","id":$ID,"result":)" + std::string(result) + "}\n";
  };
  const std::string deep = "{\"a\":" + Nested(9990) + "}";
  // Content items nested in tool_result items, close to the reader's limit.
  std::string nested_items = R"({"type":"text","text":"leaf"})";
  for (int i = 0; i < 4990; i++) {
    nested_items = R"({"type":"tool_result","toolUseId":"u","content":[)" + nested_items + "]}";
  }
  struct Case {
    std::string name;
    std::string written;  // by the server, "$ID" standing for the request's id
    std::string want;     // the content, or its start for a failed call
    bool failed;
  };
  const std::vector<Case> cases = {
      {"structured content nested near the limit",
       reply(R"({"content":[],"structuredContent":)" + deep + "}"), deep, false},
      {"a reply nested beyond the limit",
       reply(R"({"content":[],"structuredContent":)" + Nested(20000, '[', ']') + "}"),
       "Error: server 's1': connection closed: calling \"tools/call\": client is closing: "
       "invalid JSON: too deep at offset ",
       true},
      {"binary garbage before the reply",
       std::string("\x00\x01garbage\n", 10) + reply(R"({"content":[]})"),
       "Error: server 's2': connection closed: calling \"tools/call\": client is closing: "
       "invalid character \"\\x00\" looking for beginning of value",
       true},
      {"escaped NUL in a text", reply(R"({"content":[{"type":"text","text":"a\u0000b"}]})"),
       std::string("a\0b", 3), false},
      {"lone surrogates in a text",
       reply(R"({"content":[{"type":"text","text":"a\ud800b\udc00"}]})"),
       "a" + kReplacement + "b" + kReplacement, false},
      {"invalid UTF-8 in a text",
       reply(R"({"content":[{"type":"text","text":"a@FF@b"}]})"),
       "a" + kReplacement + "b", false},
      {"numbers beyond double range in structured content: the items stand in",
       reply(R"({"content":[{"type":"text","text":"items"}],"structuredContent":{"n":1e400}})"),
       "items", false},
      {"content items nested 4,990 levels deep",
       reply(R"({"content":[)" + nested_items + "]}"),
       "Error: server 's7': calling \"tools/call\": content[0]: content[0]: ", true},
  };
  std::vector<std::pair<std::string, std::string>> servers;
  std::string input;
  for (size_t i = 0; i < cases.size(); i++) {
    std::string name = "s" + std::to_string(i);
    servers.emplace_back(name, FixtureServer({}, 30000));
    // "@FF@" goes as the escape of U+DCFF, which the fixture writes as the
    // byte 0xFF.
    std::string args = R"({"text":)" + JSONString(cases[i].written) + "}";
    if (size_t at = args.find("@FF@"); at != std::string::npos) args.replace(at, 4, "\\udcff");
    input += Batch({CallJSON(cases[i].name, name + "__write_stdout", args)});
  }
  TempDir dir;
  std::string cfg = dir.Write("mcp.json", Config(servers));

  Outcome r = RunTavrik({"--config", cfg}, input);

  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), cases.size()) << r.err;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::string> contents = Contents(lines[i]);
    ASSERT_EQ(contents.size(), 1u);
    if (cases[i].failed) {
      EXPECT_THAT(contents[0], StartsWith(cases[i].want));
    } else {
      EXPECT_EQ(contents[0], cases[i].want);
    }
  }
  EXPECT_EQ(r.status, 0);  // failed calls are answers, not failed lines
}

TEST(Faults, LowStackLimitStillTakesDeepValues) {
  TempDir dir;
  std::string cfg = dir.Write("mcp.json", Config({{"a", FixtureServer({}, 30000)}}));
  const std::string deep = "{\"a\":" + Nested(9990) + "}";
  const std::string reply =
      R"({"jsonrpc":"2.0","id":$ID,"result":{"content":[],"structuredContent":)" + deep + "}}\n";
  const std::string deep_args = "{\"a\":" + Nested(9999) + "}";
  // A soft stack limit of 1 MiB: threads of the system's default size, which
  // that limit sets, would overflow reading and freeing these values. (The
  // fixture server raises its own limit again.)
  Process p("/bin/sh",
            {"-c", "ulimit -S -s 1024 && exec \"$0\" \"$@\"", TavrikBinary(), "--config", cfg});
  p.Write(Batch({CallJSON("reply", "a__write_stdout", R"({"text":)" + JSONString(reply) + "}")}) +
          Batch({CallJSON("args", "a__echo", deep_args)}));

  Outcome r = p.Wait(60s);

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(Contents(lines[0]), std::vector<std::string>{deep});
  EXPECT_EQ(Contents(lines[1]), std::vector<std::string>{deep_args});
}

TEST(Faults, ServerFloodingItsOutputHoldsUpNobody) {
  TempDir dir;
  std::string cfg = dir.Write(
      "mcp.json", Config({{"a", FixtureServer({}, 60000)}, {"b", FixtureServer({}, 60000)}}));
  // About 20 MB of log notifications before the answer.
  std::string input =
      Batch({CallJSON("flood", "a__flood", R"({"count":100000,"size":200})"),
             CallJSON("other", "b__echo", R"({"n":1})")}) +
      Batch({CallJSON("same", "a__echo", R"({"n":2})")});

  Outcome r = RunTavrik({"--config", cfg}, input, {}, 120s);

  EXPECT_EQ(SplitLines(r.out),
            (std::vector<std::string>{
                ResultLine({ToolMessage("flood", "flooded"), ToolMessage("other", R"({"n":1})")}),
                ResultLine({ToolMessage("same", R"({"n":2})")})}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Faults, ClosedOutputStillRunsEveryLine) {
  TempDir dir;
  std::string record = dir.File("record"), pid_file = dir.File("pid");
  std::string cfg = dir.Write(
      "mcp.json", Config({{"a", FixtureServer({"--record", record, "--pid-file", pid_file})}}));
  Process p(TavrikBinary(), {"--config", cfg}, {}, /*close_stdout=*/true);
  for (int i = 0; i < 5; i++) {
    p.Write(Batch({CallJSON(std::to_string(i), "a__echo", R"({"n":)" + std::to_string(i) + "}")}));
  }

  Outcome r = p.Wait(60s);

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  size_t calls = 0;
  for (const std::string& line : SplitLines(ReadFile(record))) {
    if (line.find(R"("method":"tools/call")") != std::string::npos) calls++;
  }
  EXPECT_EQ(calls, 5u);
  auto server = ReadPid(pid_file, 0ms);
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE(WaitGone(*server, 10s)) << "server outlived tavrik";
}

}  // namespace
}  // namespace tavrik::testing
