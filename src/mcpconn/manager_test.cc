/*
 * Runs the Manager against scripted child processes and checks when it connects, queues, retries,
 * gives up and closes. A test builds a config from Fixture entries, declares it before the Manager
 * that keeps a reference to it, and then drives Call, ListTools, ServerInfo and CloseAll under
 * contexts with chosen limits. What happened is read back from files the children write into a
 * scratch directory (starts, pids, received messages) and from captured log lines. Tests that need
 * a connect in progress wait for the recorded initialize request, then rely on the fixture's delay
 * being longer than the steps that follow.
 */
#include "mcpconn/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/loop.h"
#include "mcp/fixture_testing.h"

namespace tavrik::mcpconn {
namespace {

using namespace std::chrono_literals;
using mcp::testing::Alive;
using mcp::testing::CapturedLog;
using mcp::testing::ReadPid;
using mcp::testing::RecordedLines;
using mcp::testing::ScratchDir;

// The script path has to come first in Args, since the interpreter takes what follows it as the
// script's own flags. The flags come by value so that they can be moved out, leaving a caller's
// vector as it was.
config::ServerConfig Fixture(std::vector<std::string> flags) {
  config::ServerConfig cfg;
  cfg.Command = TAVRIK_PYTHON;
  cfg.Args = {mcp::testing::FixturePath()};
  for (auto& f : flags) cfg.Args.push_back(std::move(f));
  return cfg;
}

// Counts lines, not occurrences: a line that holds the needle twice still adds one.
size_t CountContaining(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(needle) != std::string::npos;
  }));
}

// Looks at the process before the clock, so one that is already gone gives true even with a zero
// limit. The 10 ms sleep means a false answer can come slightly after the limit.
bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Alive(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The order the fixture lists its built-in tools in.
const std::vector<std::string> kBuiltinTools = {
    "echo",         "sleep",          "fail",   "error_result", "content", "raw_result",
    "write_stdout", "server_request", "notify", "exit",         "big",   "flood"};

// Covers three kinds of name after CloseAll: a server that had a session, one configured but never
// contacted, and one that is not configured. All get the same error because waitConn tests closed_
// before it looks the name up.
TEST(Manager, ClosedManagerRefusesEverything) {
  ScratchDir dir;
  config::Config cfg;
  cfg.MCPServers["used"] = Fixture({"--start-log", dir.File("used.starts")});
  cfg.MCPServers["unused"] = Fixture({"--start-log", dir.File("unused.starts")});
  Manager m(cfg, nullptr, false);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  ASSERT_TRUE(m.Call(ctx, "used", "echo", ""));
  ASSERT_TRUE(m.ServerInfo("used").has_value());

  m.CloseAll(ctx);

  // A closed manager answers before it looks at the configuration.
  for (const char* server : {"used", "unused", "ghost"}) {
    SCOPED_TRACE(server);
    auto call = m.Call(ctx, server, "echo", "");
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message(), "connection manager is closed");
    EXPECT_TRUE(Is(call.error(), errManagerClosed));
    auto list = m.ListTools(ctx, server);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "connection manager is closed");
    EXPECT_FALSE(m.ServerInfo(server).has_value());
  }
  // Still one start after the refused calls, so none of them launched a second child. The start
  // log also supplies the pid that shows the first child has exited.
  EXPECT_EQ(RecordedLines(dir.File("used.starts")).size(), 1u);
  EXPECT_FALSE(Alive(ReadPid(dir.File("used.starts"))));
  EXPECT_FALSE(std::filesystem::exists(dir.File("unused.starts")));
  m.CloseAll(ctx);  // nothing left to close
}

// ServerInfo only looks in conns_ and pending_, and before the first call neither has an entry for
// the server. The absent start log shows that asking launched no child.
TEST(Manager, ServerInfoNeverConnects) {
  ScratchDir dir;
  config::Config cfg;
  cfg.MCPServers["a"] = Fixture({"--start-log", dir.File("starts"), "--server-name", "fx-a"});
  Manager m(cfg, nullptr, false);

  EXPECT_FALSE(m.ServerInfo("a").has_value());
  EXPECT_FALSE(m.ServerInfo("ghost").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.File("starts")));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  ASSERT_TRUE(m.Call(ctx, "a", "echo", ""));
  // Needs no wait after the call: the caller can get its session before serveConnected publishes
  // it, and ServerInfo then finds it in the pending entry.
  auto info = m.ServerInfo("a");
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->serverInfo.has_value());
  EXPECT_EQ(info->serverInfo->name, "fx-a");
  m.CloseAll(ctx);
}

// The same lookup failure surfaces in two forms: Call turns errUnknownServer into finished text
// for the qualified tool name, "ghost" and "x" giving ghost__x, while ListTools passes the
// sentinel through so that Is still matches.
TEST(Manager, UnknownServer) {
  config::Config cfg;
  Manager m(cfg, nullptr, false);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);

  auto call = m.Call(ctx, "ghost", "x", "{}");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "Error: unknown tool: ghost__x");
  auto list = m.ListTools(ctx, "ghost");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "unknown server");
  EXPECT_TRUE(Is(list.error(), errUnknownServer));
  m.CloseAll(ctx);
}

TEST(Manager, ListToolsFollowsEveryPage) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> want_tools;  // when the listing succeeds
    std::string want_err;                 // when it fails
    std::vector<std::string> want_requests;
  };
  // Each page's cursor must come from the reply before it, so three pages mean the requests {},
  // page-2, page-3. When page 2 fails the listing stops there: two requests, no page-3, and the
  // tools of page 1 are dropped in favour of the error.
  const Case cases[] = {
      {"three pages",
       {"--tools-pages", "3"},
       kBuiltinTools,
       "",
       {R"("params":{})", R"("params":{"cursor":"page-2"})", R"("params":{"cursor":"page-3"})"}},
      {"second page fails",
       {"--tools-pages", "3", "--tools-page-error", "2"},
       {},
       "calling \"tools/list\": page 2 failed",
       {R"("params":{})", R"("params":{"cursor":"page-2"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    config::Config cfg;
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--record", dir.File("record")});
    cfg.MCPServers["a"] = Fixture(flags);
    Manager m(cfg, nullptr, false);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);

    auto tools = m.ListTools(ctx, "a");

    if (c.want_err.empty()) {
      ASSERT_TRUE(tools) << tools.error().message();
      std::vector<std::string> names;
      for (const auto& t : *tools) names.push_back(t ? t->name : "<null>");
      EXPECT_EQ(names, c.want_tools);
    } else {
      ASSERT_FALSE(tools);
      EXPECT_EQ(tools.error().message(), c.want_err);
    }
    // Closing comes before the record is read, so the child is done with the file by then.
    m.CloseAll(ctx);
    std::vector<std::string> requests;
    for (const auto& line : RecordedLines(dir.File("record"))) {
      if (line.find(R"("method":"tools/list")") == std::string::npos) continue;
      auto params = line.find(R"("params":)");
      // Takes the text from "params": up to, but not including, the message's final brace:
      // {...,"params":{"cursor":"page-2"}} gives "params":{"cursor":"page-2"}. This holds only
      // while params is the last member of the recorded line.
      requests.push_back(
          params == std::string::npos ? "" : line.substr(params, line.size() - params - 1));
    }
    EXPECT_EQ(requests, c.want_requests);
  }
}

// A failed attempt stores nothing: every waiting caller makes its own.
TEST(Manager, FailedConnectIsRetriedByEachCaller) {
  ScratchDir dir;
  config::Config cfg;
  cfg.MCPServers["a"] =
      Fixture({"--initialize-error", "-32603:not today", "--start-log", dir.File("starts")});
  Manager m(cfg, nullptr, false);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);

  constexpr int kCallers = 3;
  // Sized up front so that each thread writes its own element; growing the vector from the threads
  // would need a lock.
  std::vector<std::string> errors(kCallers);
  {
    // The inner scope matters: leaving it destroys the jthreads, which joins them, so every error
    // is written before the checks read it.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; i++) {
      callers.emplace_back([&, i, ctx = ctx] {
        auto r = m.Call(ctx, "a", "echo", "");
        errors[i] = r ? "no error" : r.error().message();
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "connect: calling \"initialize\": not today");
  // One start per caller, however the threads interleave: a failure puts nothing in conns_, and
  // serveQueue goes on to connect afresh for the next waiter under that waiter's own context.
  EXPECT_EQ(RecordedLines(dir.File("starts")).size(), static_cast<size_t>(kCallers));
  m.CloseAll(ctx);
}

// A caller whose limit passes while another connects the server gives up
// its turn; it starts no second child.
TEST(Manager, CallerWaitingItsTurnGivesUpAlone) {
  ScratchDir dir;
  config::Config cfg;
  cfg.MCPServers["a"] = Fixture({"--initialize-delay-ms", "1500", "--record", dir.File("record"),
                                 "--start-log", dir.File("starts")});
  Manager m(cfg, nullptr, false);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);

  std::optional<Result<schema::CallToolResult>> first;
  std::jthread connecting([&, ctx = ctx] { first = m.Call(ctx, "a", "echo", R"({"n":1})"); });
  // Makes sure the first call is the one connecting before the second is made. Otherwise the
  // second could reach the head of the queue and start the attempt itself.
  ASSERT_TRUE(mcp::testing::WaitForRecorded(dir.File("record"), R"("method":"initialize")"));
  // 300 ms runs out well inside the 1500 ms for which the fixture holds back its initialize reply,
  // so the second caller is still queued when its context ends.
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 300ms);
  auto second = m.Call(short_ctx, "a", "echo", "");
  connecting.join();

  ASSERT_FALSE(second);
  // The bare context error, without "connect: ", shows that the waiter's expiry callback answered
  // it while it was still waiting, not a connect attempt of its own.
  EXPECT_EQ(second.error().message(), "context deadline exceeded");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(*first) << first->error().message();
  EXPECT_EQ(RecordedLines(dir.File("starts")).size(), 1u);
  m.CloseAll(ctx);
}

// An attempt that finishes after CloseAll: its session is closed at once and
// its caller told the manager is closed.
TEST(Manager, ConnectFinishingAfterCloseAllIsClosed) {
  ScratchDir dir;
  config::Config cfg;
  cfg.MCPServers["a"] = Fixture({"--initialize-delay-ms", "1000", "--record", dir.File("record"),
                                 "--pid-file", dir.File("pid")});
  Manager m(cfg, nullptr, false);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);

  std::optional<Result<schema::CallToolResult>> call;
  std::jthread caller([&, ctx = ctx] { call = m.Call(ctx, "a", "echo", ""); });
  // CloseAll must find the attempt under way. Run earlier, it could close the manager before the
  // call was queued, and the call would be refused without any child.
  ASSERT_TRUE(mcp::testing::WaitForRecorded(dir.File("record"), R"("method":"initialize")"));
  pid_t child = ReadPid(dir.File("pid"));
  // There is no published session to close yet, so this waits on the queue's signal in abandoned_.
  // serveConnected closes the new session and fails the caller before it fires that signal.
  m.CloseAll(ctx);
  caller.join();

  ASSERT_TRUE(call.has_value());
  ASSERT_FALSE(*call);
  EXPECT_EQ(call->error().message(), "connection manager is closed");
  EXPECT_FALSE(Alive(child));
  EXPECT_EQ(CountContaining(RecordedLines(dir.File("record")), R"("method":"tools/call")"), 0u);
}

// A caller whose limit passes while connecting gives up at once; CloseAll
// then waits for the abandoned attempt, whose child is gone when it returns.
TEST(Manager, AbandonedConnectIsWaitedForByCloseAll) {
  ScratchDir dir;
  config::Config cfg;
  // Ignoring its closed input, the child needs the close sequence's
  // SIGTERM, a second after the attempt is given up.
  cfg.MCPServers["a"] = Fixture({"--initialize-delay-ms", "5000", "--on-stdin-close", "ignore",
                                 "--pid-file", dir.File("pid")});
  Manager m(cfg, nullptr, false);

  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 300ms);
  auto started = Clock::now();
  auto call = m.Call(short_ctx, "a", "echo", "");
  auto gave_up = Clock::now() - started;
  ASSERT_FALSE(call);
  // The prefix marks a caller whose own attempt was running: its expiry callback no longer finds
  // it in the waiting state, so the attempt's error is what it gets.
  EXPECT_EQ(call.error().message(), "connect: context deadline exceeded");
  EXPECT_TRUE(Is(call.error(), kDeadlineExceeded));
  // The bound lies between the 300 ms limit and the full second the child's close takes before
  // SIGTERM, so a caller held until that close ended would exceed it.
  EXPECT_LT(gave_up, 900ms);  // not held up by the abandoned attempt's close
  pid_t child = ReadPid(dir.File("pid"));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  // Cannot miss the attempt: its signal is added to abandoned_ before the caller is handed its
  // error.
  m.CloseAll(ctx);
  EXPECT_FALSE(Alive(child));
}

TEST(Manager, CloseAllClosesSessionsInParallel) {
  ScratchDir dir;
  config::Config cfg;
  // Each close takes the sequence's first wait of a second, then SIGTERM.
  for (const char* name : {"a", "b", "c"}) {
    cfg.MCPServers[name] = Fixture({"--on-stdin-close", "ignore"});
  }
  CapturedLog log;
  Manager m(cfg, log.logger(), false);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(m.Call(ctx, name, "echo", ""));

  auto [close_ctx, cancel_close] = WithTimeout(Context::Background(), 10s);
  auto started = Clock::now();
  m.CloseAll(close_ctx);
  auto took = Clock::now() - started;

  // The lower bound shows that the one-second wait really took place; without it, children that
  // exited at once would pass the upper bound and prove nothing about parallel closing.
  EXPECT_GT(took, 900ms);
  EXPECT_LT(took, 2500ms);  // one after the other they would take 3 s
  auto lines = log.lines();
  // The closes run side by side, so their log lines can come in any order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"server \"a\": close: signal: terminated\n",
                                             "server \"b\": close: signal: terminated\n",
                                             "server \"c\": close: signal: terminated\n"}));
}

TEST(Manager, CloseAllGivesUpOnASessionThatWillNotClose) {
  ScratchDir dir;
  config::Config cfg;
  cfg.MCPServers["stubborn"] =
      Fixture({"--on-stdin-close", "ignore", "--ignore-sigterm", "--pid-file", dir.File("pid")});
  CapturedLog log;
  Manager m(cfg, log.logger(), false);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  ASSERT_TRUE(m.Call(ctx, "stubborn", "echo", ""));
  pid_t child = ReadPid(dir.File("pid"));

  // Shorter than the first one-second wait of the close sequence, so the context ends before any
  // signal is due and its error is the one logged.
  auto [close_ctx, cancel_close] = WithTimeout(Context::Background(), 300ms);
  auto started = Clock::now();
  m.CloseAll(close_ctx);
  auto took = Clock::now() - started;

  EXPECT_GT(took, 250ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"server \"stubborn\": close: context deadline exceeded\n"});
  // The close goes on in the background and ends with SIGKILL.
  EXPECT_TRUE(WaitGone(child, 10s));
}

// Given the manager's loop with no thread running it, CloseAll has the
// servers' output read all the same (by the calling thread for a lone
// server): every close ends cleanly, long before its time is up, and each
// server has exited.
TEST(Manager, CloseAllWithAnIdleLoopReadsTheServersOutput) {
  // The two counts take different branches of CloseAll: a lone server lets the calling thread run
  // the loop once the connect attempt has settled, while two servers move the loop to a background
  // thread.
  for (size_t servers : {1u, 2u}) {
    SCOPED_TRACE(servers);
    ScratchDir dir;
    config::Config cfg;
    for (size_t i = 0; i < servers; i++) {
      std::string name = "s" + std::to_string(i);
      cfg.MCPServers[name] = Fixture({"--pid-file", dir.File(name + ".pid")});
    }
    CapturedLog log;
    // Declared before the Manager so that it is destroyed after it, as the Manager keeps a pointer
    // to it.
    Loop loop;
    Manager m(cfg, log.logger(), false, &loop);
    // The handshakes' replies are read on the loop.
    ASSERT_TRUE(loop.RunInBackground());
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    for (const auto& [name, record] : cfg.MCPServers) ASSERT_TRUE(m.Call(ctx, name, "echo", ""));
    // CloseAll expects an idle loop that no thread is running, so the background run used for the
    // handshakes has to end first.
    loop.StopBackground();

    auto [close_ctx, cancel_close] = WithTimeout(Context::Background(), 30s);
    m.CloseAll(close_ctx, &loop);
    // Together with the empty log, this tells a clean close from one that merely ran out of time,
    // which would have left an error line.
    EXPECT_FALSE(close_ctx.Done());
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    for (const auto& [name, record] : cfg.MCPServers) {
      EXPECT_FALSE(Alive(ReadPid(dir.File(name + ".pid")))) << name;
    }
  }
}

}  // namespace
}  // namespace tavrik::mcpconn
