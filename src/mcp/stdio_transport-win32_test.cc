// The stdio transport on Windows, against mcp_fixture.exe (tests/win), which
// lies beside this test program. The cases follow stdio_transport_test.cc;
// where Windows differs (no request to terminate: a child that does not
// exit is killed and reads "exit status 1"; a write the pipe cannot take at
// once stays under way) the expectations say so.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/loop.h"
#include "base/task.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "version/version.h"

namespace tavrik::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path TestDir() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path();
}

std::string FixturePath() { return (TestDir() / "mcp_fixture.exe").string(); }

Command Fixture(std::vector<std::string> args) {
  return Command{.program = FixturePath(), .args = std::move(args)};
}

Message Notification(std::string_view json) {
  return Message{Message::Kind::kNotification, json, "notifications/x", ""};
}

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> next{0};
    path_ = fs::temp_directory_path() /
            ("tavrik_stdio_" + std::to_string(GetCurrentProcessId()) + "_" +
             std::to_string(next++));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Alive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

Result<std::shared_ptr<Session>> OpenFixture(std::vector<std::string> flags) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  flags.insert(flags.begin(), "serve");
  return Session::Open(ctx, std::make_unique<StdioTransport>(Fixture(std::move(flags)), 1s),
                       {.name = "orvane-aide",
                        .title = "",
                        .version = std::string(version::Version),
                        .websiteUrl = ""},
                       nullptr);
}

TEST(StdioTransportWin, WritesOneLinePerMessageAndReadsValues) {
  StdioTransport t(Fixture({"cat"}), 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  ASSERT_TRUE(t.Send(Context::Background(), Notification(R"({"a":1})")));
  ASSERT_TRUE(t.Send(Context::Background(), Notification(R"({"b":"x\r\ny\u001a"})")));
  auto first = t.Receive();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, R"({"a":1})");
  auto second = t.Receive();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, R"({"b":"x\r\ny\u001a"})");
  EXPECT_TRUE(t.Close());
}

TEST(StdioTransportWin, ReceiveReadyTakesOnlyWhatHasArrived) {
  StdioTransport t(Fixture({"cat"}), 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  auto none = t.ReceiveReady();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(t.Send(Context::Background(), Notification(R"({"a":1})")));
  ASSERT_TRUE(t.Send(Context::Background(), Notification(R"({"b":2})")));
  // Receive waits for the first; the second may come with it or after.
  auto first = t.Receive();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, R"({"a":1})");
  auto second = t.Receive();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, R"({"b":2})");
  auto after = t.ReceiveReady();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_FALSE(*after);
  EXPECT_TRUE(t.Close());
}

TEST(StdioTransportWin, EndOfOutputIsEndOfStream) {
  StdioTransport t(Fixture({"exit-with", "4", "{\"x\":1}\r\n"}), 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  auto v = t.Receive();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, R"({"x":1})");
  auto end = t.Receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
  auto closed = t.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "exit status 4");
}

TEST(StdioTransportWin, ChildWithoutInputBreaksTheStream) {
  StdioTransport t(Fixture({"exit-with", "5"}), 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  // The end of its output shows it has gone, and its input with it.
  auto end = t.Receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
  // Wine notes the gone reader a little after the end of the output, and
  // takes a few writes meanwhile; once a write fails, every one does.
  Status sent;
  for (int i = 0; i < 100000 && sent; i++) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    sent = t.Send(ctx, Notification("{}"));
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "write: broken pipe");
  auto again = t.Send(Context::Background(), Notification("{}"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "write: broken pipe");
  auto tried = t.TrySend(Notification("{}"));
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().message(), "write: broken pipe");
  auto closed = t.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "exit status 5");
}

// A child that never reads: once its pipe is full a write stays under way.
// The send whose context ends then has begun its message; the next one,
// whose message cannot start before that one is done, fails with its
// context's own error.
TEST(StdioTransportWin, ContextEndsAWaitForRoom) {
  StdioTransport t(Fixture({"stall"}), 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  const std::string message = R"({"p":")" + std::string(1000, 'x') + R"("})";
  Status sent;
  int sends = 0;
  while (sent && sends < 100000) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    sent = t.Send(ctx, Notification(message));
    sends++;
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "write: message left unfinished: context deadline exceeded");
  EXPECT_GT(sends, 1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  sent = t.Send(ctx, Notification(message));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "context deadline exceeded");
  auto closed = t.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "exit status 1");
  auto after = t.Send(Context::Background(), Notification("{}"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "write: file already closed");
}

TEST(StdioTransportWin, TrySendNeverWaits) {
  // cat echoes what arrives: every message TrySend takes comes back whole,
  // in order; one larger than a single write holds is declined.
  StdioTransport clear(Fixture({"cat"}), 1s);
  ASSERT_TRUE(clear.Start(Context::Background()));
  auto small = clear.TrySend(Notification(R"({"a":1})"));
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_TRUE(*small);
  const std::string big = R"({"p":")" + std::string(64 << 10, 'x') + R"("})";
  auto large = clear.TrySend(Notification(big));
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_FALSE(*large);
  ASSERT_TRUE(clear.Send(Context::Background(), Notification(R"({"b":2})")));
  auto first = clear.Receive();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, R"({"a":1})");
  auto second = clear.Receive();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, R"({"b":2})");
  EXPECT_TRUE(clear.Close());

  // A child that never reads: the write that the full pipe leaves under way
  // is taken, and TrySend declines every message after it.
  StdioTransport full(Fixture({"stall"}), 1s);
  ASSERT_TRUE(full.Start(Context::Background()));
  const std::string message = R"({"p":")" + std::string(1000, 'x') + R"("})";
  Result<bool> sent = true;
  int sends = 0;
  while (sent && *sent && sends < 100000) {
    sent = full.TrySend(Notification(message));
    sends++;
  }
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_FALSE(*sent);
  EXPECT_GT(sends, 1);
  auto again = full.TrySend(Notification("{}"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  auto closed = full.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "exit status 1");
  auto after = full.TrySend(Notification("{}"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "write: file already closed");
}

TEST(StdioTransportWin, CloseEndsASendStuckInTheMiddleOfAMessage) {
  StdioTransport t(Fixture({"stall"}), 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  const std::string message = R"({"p":")" + std::string(4 << 20, 'x') + R"("})";
  auto result = std::make_shared<Channel<Status>>(1);
  Go([&t, &message, result] {
    (void)result->TrySend(t.Send(Context::Background(), Notification(message)));
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  EXPECT_FALSE(result->Recv(ctx));  // still stuck
  auto closed = t.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "exit status 1");
  auto sent = result->Recv();
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().message(), "write: file already closed");
}

// A server that stops reading halfway through a message holds its sender
// no longer than the sender's context; the rest goes ahead of the next
// message, so the server still reads whole messages, in order.
TEST(StdioTransportWin, SenderGivingUpHalfwayLeavesTheRestForTheNextMessage) {
  ScratchDir dir;
  std::string go = dir.File("go"), out = dir.File("out");
  StdioTransport t(Fixture({"wait-file", go, out}), 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  const std::string first = R"({"p":")" + std::string(4 << 20, 'x') + R"("})";
  const std::string second = R"({"n":2})";

  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  Status sent = t.Send(ctx, Notification(first));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "write: message left unfinished: context deadline exceeded");
  EXPECT_TRUE(Is(sent.error(), kDeadlineExceeded));

  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 100ms);
  sent = t.Send(short_ctx, Notification(second));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "context deadline exceeded");

  std::ofstream(go).put('\n');
  auto [long_ctx, cancel_long] = WithTimeout(Context::Background(), 30s);
  ASSERT_TRUE(t.Send(long_ctx, Notification(second)));
  ASSERT_TRUE(t.Close());
  EXPECT_TRUE(ReadFile(out) == first + "\n" + second + "\n")
      << "the server read something other than the two whole messages";
}

// On the loop, a message that must wait for the write under way waits in
// the transport's queue, holding up no thread: SendAsync returns at once,
// the message ends with its own context, and what the server reads once it
// reads again is whole messages, in order. The write the full pipe left
// under way counts as sent here.
TEST(StdioTransportWin, QueuedMessagesEndWithTheirContextsAndLeaveWholeInOrder) {
  ScratchDir dir;
  std::string go = dir.File("go"), out = dir.File("out");
  Loop loop;
  ASSERT_TRUE(loop.RunInBackground());
  StdioTransport t(Fixture({"wait-file", go, out}), 1s, &loop);
  ASSERT_TRUE(t.Start(Context::Background()));
  ASSERT_TRUE(t.Subscribe([](Result<std::string> v) { return v.has_value(); }));
  ASSERT_TRUE(t.SendsAsync());
  const std::string big = R"({"p":")" + std::string(4 << 20, 'x') + R"("})";
  const std::string third = R"({"n":3})";
  auto send = [&](const Context& ctx, const std::string& text) {
    auto outcome = std::make_shared<Channel<Status>>(1);
    t.SendAsync(ctx, Notification(text), [outcome](Status st) { (void)outcome->TrySend(st); });
    return outcome;
  };
  auto outcome = [](Channel<Status>& ch) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    return ch.Recv(ctx);
  };

  auto big_sent = send(Context::Background(), big);
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 100ms);
  auto dropped_sent = send(short_ctx, R"({"n":2})");
  auto third_sent = send(Context::Background(), third);

  auto st = outcome(*big_sent);
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st) << st->error().message();
  st = outcome(*dropped_sent);
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().message(), "context deadline exceeded");
  auto [wait, cancel_wait] = WithTimeout(Context::Background(), 200ms);
  EXPECT_FALSE(third_sent->Recv(wait));

  std::ofstream(go).put('\n');
  st = outcome(*third_sent);
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st) << st->error().message();
  ASSERT_TRUE(t.Close());
  EXPECT_TRUE(ReadFile(out) == big + "\n" + third + "\n")
      << "the server read something other than the two whole messages";
}

// A child that exits, reading nothing, while one message's write is under
// way and another waits behind it: the waiting one, and every later send,
// ends with the write's failure at once, not with its context.
TEST(StdioTransportWin, QueuedMessagesEndWithTheWriteFailure) {
  Loop loop;
  ASSERT_TRUE(loop.RunInBackground());
  StdioTransport t(Fixture({"exit-after", "300"}), 1s, &loop);
  ASSERT_TRUE(t.Start(Context::Background()));
  ASSERT_TRUE(t.Subscribe([](Result<std::string> v) { return v.has_value(); }));
  const std::string big = R"({"p":")" + std::string(4 << 20, 'x') + R"("})";
  auto send = [&](const std::string& text) {
    auto outcome = std::make_shared<Channel<Status>>(1);
    t.SendAsync(Context::Background(), Notification(text),
                [outcome](Status st) { (void)outcome->TrySend(st); });
    return outcome;
  };
  auto under_way = send(big);
  auto behind = send(R"({"n":2})");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto first = under_way->Recv(ctx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first) << "the write under way counts as sent";
  auto second = behind->Recv(ctx);
  ASSERT_TRUE(second) << "the message behind the failed write still waits";
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().message(), "write: broken pipe");
  auto later = send("{}");
  auto third = later->Recv(ctx);
  ASSERT_TRUE(third) << "a send after the failure waits";
  ASSERT_FALSE(*third);
  EXPECT_EQ(third->error().message(), "write: broken pipe");
  (void)t.Close();
}

// Close ends what still waits in the queue with the error a send to a
// closed pipe reads.
TEST(StdioTransportWin, CloseEndsTheQueuedMessages) {
  Loop loop;
  ASSERT_TRUE(loop.RunInBackground());
  StdioTransport t(Fixture({"stall"}), 1s, &loop);
  ASSERT_TRUE(t.Start(Context::Background()));
  ASSERT_TRUE(t.Subscribe([](Result<std::string> v) { return v.has_value(); }));
  const std::string big = R"({"p":")" + std::string(4 << 20, 'x') + R"("})";
  std::vector<std::shared_ptr<Channel<Status>>> outcomes;
  for (const std::string& text : {big, std::string(R"({"n":2})")}) {
    auto outcome = std::make_shared<Channel<Status>>(1);
    t.SendAsync(Context::Background(), Notification(text),
                [outcome](Status st) { (void)outcome->TrySend(st); });
    outcomes.push_back(outcome);
  }
  // The first counts as sent once its write is under way; the second then
  // waits for that write, which the child never reads.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto first = outcomes[0]->Recv(ctx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first) << "the write under way counts as sent";
  auto closed = t.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "exit status 1");
  auto second = outcomes[1]->Recv(ctx);
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().message(), "write: file already closed");
}

// Closing: the input closes, then after the grace the child is killed; no
// terminate step comes between.
TEST(StdioTransportWin, CloseSequence) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string want;  // "ok" for no error
  };
  const Case cases[] = {
      {"exits when its input closes", {}, "ok"},
      {"exits with a status", {"--exit-code", "3"}, "exit status 3"},
      {"ignores its closed input: killed", {"--ignore-stdin-close"}, "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--pid-file", dir.File("pid")});
    auto s = OpenFixture(flags);
    ASSERT_TRUE(s) << s.error().message();
    DWORD pid = std::stoul(ReadFile(dir.File("pid")));
    EXPECT_TRUE(Alive(pid));
    auto start = std::chrono::steady_clock::now();
    auto closed = (*s)->Close();
    EXPECT_EQ(closed ? "ok" : closed.error().message(), c.want);
    EXPECT_FALSE(Alive(pid));
    if (c.want == "exit status 1") {
      // The kill comes after the grace, not before.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    }
  }
}

TEST(StdioTransportWin, SessionCallsATool) {
  auto s = OpenFixture({});
  ASSERT_TRUE(s) << s.error().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto r = (*s)->CallTool(ctx, "echo", R"({"message":"héllo\r\n"})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text, "héllo\r\n");
  EXPECT_TRUE((*s)->Close());
}

// On the loop: values reach the subscriber in order, and the end follows
// the child's exit even while nothing more is written.
TEST(StdioTransportWin, SubscriberOnTheLoopHearsValuesThenTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> send;
    std::vector<std::string> want;
    std::string end;
  };
  const Case cases[] = {
      {"echoed", {"cat"}, {R"({"a":1})", R"({"b":2})"}, {R"({"a":1})", R"({"b":2})"}, ""},
      {"exited", {"exit-with", "0", "{\"x\":1}\n{\"y\":2}"}, {}, {R"({"x":1})", R"({"y":2})"},
       "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    ASSERT_TRUE(loop.RunInBackground());
    StdioTransport t(Fixture(c.args), 1s, &loop);
    ASSERT_TRUE(t.Start(Context::Background()));
    std::mutex mu;
    std::vector<std::string> got;
    std::string end;
    auto done = std::make_shared<Channel<bool>>(1);
    ASSERT_TRUE(t.Subscribe([&](Result<std::string> v) {
      std::lock_guard lock(mu);
      if (v) {
        got.push_back(std::move(*v));
        if (got.size() == c.want.size() && c.end.empty()) (void)done->TrySend(true);
        return true;
      }
      end = v.error().message();
      (void)done->TrySend(true);
      return false;
    }));
    for (const auto& m : c.send) ASSERT_TRUE(t.Send(Context::Background(), Notification(m)));
    if (!c.want.empty() || !c.end.empty()) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
      ASSERT_TRUE(done->Recv(ctx));
    }
    (void)t.Close();
    std::lock_guard lock(mu);
    EXPECT_EQ(got, c.want);
    if (!c.end.empty()) {
      EXPECT_EQ(end, c.end);
    }
  }
}

}  // namespace
}  // namespace tavrik::mcp
