// The built binary against servers that stop reading their input or flood
// tavrik with requests: a call whose request cannot leave ends at its time
// limit, waiting messages cost memory and never a thread each, and what
// waited goes out whole and in order once the server reads again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace tavrik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the next output line while sampling the process's threads; the most
// seen goes to `most`.
std::optional<std::string> ReadLineCountingThreads(Process& p, std::chrono::milliseconds limit,
                                                   int& most) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    most = std::max(most, Threads(p.pid()));
    if (auto line = p.ReadLine(50ms)) return line;
  }
  return std::nullopt;
}

std::string FlowServer(const std::string& pid_file, int64_t timeout_ms = 0) {
  return FixtureServer({"--flow-tools", "--pid-file", pid_file}, timeout_ms);
}

// A server that stops reading while a request larger than any pipe is half
// written: the call ends at its limit plus the time its cancellation notice
// may take, another server's line is answered meanwhile, and SIGTERM still
// ends the run with every started line answered and no server left.
TEST(Flow, RequestHalfWrittenToAServerThatStoppedReading) {
  TempDir dir;
  std::string pid_a = dir.File("a.pid"), pid_b = dir.File("b.pid");
  std::string cfg = dir.Write(
      "mcp.json", Config({{"a", FlowServer(pid_a, 1000)}, {"b", FlowServer(pid_b)}}));
  Process p(TavrikBinary(), {"--config", cfg});

  p.Write(Batch({CallJSON("stop", "a__stop_reading", R"({"ms":60000})")}));
  ASSERT_EQ(p.ReadLine(30s), ResultLine({ToolMessage("stop", "stopped")}));

  const std::string big = "{\"text\":\"" + std::string(4 << 20, 'x') + "\"}";
  auto started = Clock::now();
  p.Write(Batch({CallJSON("big", "a__echo", big)}) +
          Batch({CallJSON("other", "b__echo", R"({"n":2})")}));
  EXPECT_EQ(p.ReadLine(30s),
            ResultLine({ToolMessage("big", "Error: timeout: call exceeded 1000 ms")}));
  auto took = Clock::now() - started;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 15s) << "the call outlived its limit and its notice's";
  EXPECT_EQ(p.ReadLine(30s), ResultLine({ToolMessage("other", R"({"n":2})")}));

  // One more call waits behind the unfinished request when the run ends.
  p.Write(Batch({CallJSON("queued", "a__echo", R"({"n":3})")}));
  auto a = ReadPid(pid_a, 10s), b = ReadPid(pid_b, 10s);
  ASSERT_TRUE(a && b);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.ReadLine(30s),
            ResultLine({ToolMessage("queued", "Error: server 'a': context canceled")}));
  // A read that waits for input is not interrupted: the run ends at the
  // next line or at the end of input, whichever the caller gives first.
  p.CloseStdin();
  EXPECT_TRUE(WaitGone(p.pid(), 20s)) << "tavrik still runs after SIGTERM";
  Outcome r = p.Wait();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(Alive(*a)) << "server a outlived tavrik";
  EXPECT_FALSE(Alive(*b)) << "server b outlived tavrik";
}

// Three thousand calls to a server that has stopped reading wait in its
// queue, not on a thread each, and are all answered once it reads again.
TEST(Flow, CallsToAServerThatStoppedReadingHoldNoThreads) {
  TempDir dir;
  std::string cfg = dir.Write("mcp.json", Config({{"a", FlowServer(dir.File("pid"))}}));
  Process p(TavrikBinary(), {"--config", cfg});
  p.Write(Batch({CallJSON("stop", "a__stop_reading", R"({"ms":3000})")}));
  ASSERT_EQ(p.ReadLine(30s), ResultLine({ToolMessage("stop", "stopped")}));

  // About 3 MB of requests: more than the pipe holds.
  constexpr int kCalls = 3000;
  const std::string args = "{\"text\":\"" + std::string(1000, 'y') + "\"}";
  std::vector<std::string> calls, want;
  for (int i = 0; i < kCalls; i++) {
    calls.push_back(CallJSON(std::to_string(i), "a__echo", args));
    want.push_back(ToolMessage(std::to_string(i), args));
  }
  p.Write(Batch(calls));
  int most = 0;
  auto line = ReadLineCountingThreads(p, 60s, most);
  EXPECT_TRUE(line == ResultLine(want)) << "not every call was answered with its arguments";
  EXPECT_GT(most, 0);
  EXPECT_LE(most, 64);
  Outcome r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
}

// A server that sends a hundred thousand requests while reading nothing:
// tavrik keeps reading it, queues the answers, and once the server reads
// again every answer arrives, in the order of the requests.
TEST(Flow, ServerFloodingRequestsGetsEveryAnswerInOrder) {
  TempDir dir;
  std::string cfg = dir.Write("mcp.json", Config({{"a", FlowServer(dir.File("pid"))}}));
  Process p(TavrikBinary(), {"--config", cfg});
  constexpr int kPings = 100000;
  p.Write(Batch({CallJSON("flood", "a__flood_requests",
                          "{\"count\":" + std::to_string(kPings) + ",\"pause_ms\":2000}")}));
  int most = 0;
  EXPECT_EQ(ReadLineCountingThreads(p, 60s, most),
            ResultLine({ToolMessage("flood", "flooded")}));
  p.Write(Batch({CallJSON("answers", "a__ping_answers",
                          "{\"count\":" + std::to_string(kPings) + ",\"wait_ms\":60000}")}));
  EXPECT_EQ(ReadLineCountingThreads(p, 90s, most),
            ResultLine({ToolMessage("answers", "{\"count\":" + std::to_string(kPings) +
                                                   ",\"in_order\":true}")}));
  EXPECT_GT(most, 0);
  EXPECT_LE(most, 64);
  Outcome r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
}

// A server message longer than 64 MiB ends that server's session with a
// clear error instead of growing tavrik without bound; the run goes on.
TEST(Flow, ServerMessageOverTheLimitEndsOnlyItsSession) {
  TempDir dir;
  std::string cfg = dir.Write(
      "mcp.json", Config({{"a", FlowServer(dir.File("a.pid"))}, {"b", FlowServer(dir.File("b.pid"))}}));
  const std::string big = "{\"size\":" + std::to_string(65 << 20) + "}";
  Outcome r = RunTavrik({"--config", cfg},
                        Batch({CallJSON("1", "a__big", big), CallJSON("2", "b__echo", "{}")}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ResultLine({ToolMessage("1", "Error: server 'a': connection closed: calling "
                                                "\"tools/call\": client is closing: server "
                                                "message exceeds 64 MiB"),
                               ToolMessage("2", "{}")}) +
                       "\n");
}

}  // namespace
}  // namespace tavrik::testing
