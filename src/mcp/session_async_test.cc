// CallToolAsync: the same outcomes and the same wire transcript as CallTool,
// delivered through the completion instead of a blocked caller.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/defer.h"
#include "mcp/fixture_testing.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "mcp/transport_testing.h"
#include "version/version.h"

namespace tavrik::mcp {
namespace {

using namespace std::chrono_literals;
using testing::FixtureCommand;
using testing::RecordedLines;
using testing::ScratchDir;
using testing::SelfAnsweringTransport;

schema::Implementation Client() {
  return {.name = "orvane-aide",
          .title = "Orvane AI Assistant",
          .version = std::string(version::Version),
          .websiteUrl = ""};
}

Result<std::shared_ptr<Session>> OpenFixture(std::vector<std::string> flags) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  return Session::Open(ctx, std::make_unique<StdioTransport>(FixtureCommand(std::move(flags)), 1s),
                       Client(), nullptr);
}

// The text of a result's only item, or the error's text.
std::string Text(const Result<schema::CallToolResult>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->content.size() != 1) return "items: " + std::to_string(r->content.size());
  return r->content[0].text;
}

// Collects the outcomes of async calls, each exactly once.
class Outcomes {
 public:
  CallToolDone Done(size_t i) {
    return [this, i](Result<schema::CallToolResult> r, std::exception_ptr fault) {
      std::lock_guard lock(mu_);
      if (texts_.size() <= i) texts_.resize(i + 1);
      texts_[i] += fault ? "fault" : Text(r);
      ended_++;
      cv_.notify_all();
    };
  }
  // Waits for `n` outcomes; returns the texts by index.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return ended_ >= n; });
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  size_t ended_ = 0;
};

TEST(SessionAsync, EachReplyReachesItsOwnCallerWhateverTheOrder) {
  ScratchDir dir;
  auto s = OpenFixture({"--record", dir.File("rec")});
  ASSERT_TRUE(s) << s.error().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  Outcomes got;
  // The first sleeps longest, so the replies come back in reverse.
  (*s)->CallToolAsync(ctx, "sleep", R"({"ms":600})", got.Done(0));
  (*s)->CallToolAsync(ctx, "sleep", R"({"ms":300})", got.Done(1));
  (*s)->CallToolAsync(ctx, "echo", R"({"n":3})", got.Done(2));
  EXPECT_EQ(got.Wait(3), (std::vector<std::string>{"slept", "slept", R"({"n":3})"}));
  EXPECT_TRUE((*s)->Close());
  std::vector<std::string> lines = RecordedLines(dir.File("rec"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      lines[4],
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"n":3}}})");
}

TEST(SessionAsync, DeadlineSendsCancelledThenEndsTheCall) {
  ScratchDir dir;
  auto s = OpenFixture({"--record", dir.File("rec")});
  ASSERT_TRUE(s) << s.error().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  Outcomes got;
  (*s)->CallToolAsync(ctx, "sleep", R"({"ms":60000})", got.Done(0));
  EXPECT_EQ(got.Wait(1), std::vector<std::string>{"error: context deadline exceeded"});
  ASSERT_TRUE(testing::WaitForRecorded(dir.File("rec"), "notifications/cancelled"));

  // The session goes on, and a context that has already ended sends nothing.
  auto [live, cancel_live] = WithTimeout(Context::Background(), 30s);
  (*s)->CallToolAsync(live, "echo", R"({"after":true})", got.Done(1));
  (*s)->CallToolAsync(ctx, "echo", "{}", got.Done(2));
  EXPECT_EQ(got.Wait(3), (std::vector<std::string>{"error: context deadline exceeded",
                                                   R"({"after":true})",
                                                   "error: context deadline exceeded"}));
  EXPECT_TRUE((*s)->Close());
  std::vector<std::string> lines = RecordedLines(dir.File("rec"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      lines[3],
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"context deadline exceeded"}})");
  EXPECT_EQ(
      lines[4],
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"after":true}}})");
}

TEST(SessionAsync, FailuresReadAsCallToolsDo) {
  auto s = OpenFixture({});
  ASSERT_TRUE(s) << s.error().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  Outcomes got;
  (*s)->CallToolAsync(ctx, "fail", R"({"code":-32001,"message":"disk on fire"})", got.Done(0));
  (*s)->CallToolAsync(ctx, "echo", "{\"a\":", got.Done(1));
  EXPECT_EQ(got.Wait(2),
            (std::vector<std::string>{
                "error: calling \"tools/call\": disk on fire",
                "error: calling \"tools/call\": invalid arguments: incomplete JSON at offset 5"}));
  EXPECT_TRUE((*s)->Close());

  auto sync = (*s)->CallTool(ctx, "echo", "{}");
  ASSERT_FALSE(sync);
  (*s)->CallToolAsync(ctx, "echo", "{}", got.Done(2));
  EXPECT_EQ(got.Wait(3)[2], "error: " + sync.error().message());
  EXPECT_TRUE(sync.error().message().starts_with("connection closed: calling \"tools/call\""));
}

// Opens a session on `transport`, which the test goes on reaching through
// its own pointer.
Result<std::shared_ptr<Session>> OpenOn(Transport* transport) {
  return Session::Open(Context::Background(), std::unique_ptr<Transport>(transport), Client(),
                       nullptr);
}

// A transport that answers every request itself, and can be told to refuse
// TrySend, to fail it, or to answer while its Send has not yet returned.
class AnsweringTransport final : public SelfAnsweringTransport {
 public:
  enum class Mode { kTrySend, kSendOnATask, kAnswerDuringSend, kTrySendFails };
  explicit AnsweringTransport(Mode mode) : mode_(mode) {}

  Result<bool> TrySend(const Message& m) override {
    if (m.method == "initialize" || m.kind != Message::Kind::kRequest) return false;
    switch (mode_) {
      case Mode::kTrySend:
        Answer(m);
        return true;
      case Mode::kTrySendFails:
        return Fail("write: broken pipe");
      default:
        return false;
    }
  }
  Status Send(const Context&, const Message& m) override {
    if (m.method == "initialize") {
      AnswerInitialize();
      return {};
    }
    if (m.kind != Message::Kind::kRequest) return {};
    {
      std::lock_guard lock(mu_);
      on_task_++;
    }
    Answer(m);
    // Gives the reader time to take the answer before the send returns.
    if (mode_ == Mode::kAnswerDuringSend) std::this_thread::sleep_for(100ms);
    return {};
  }
  int on_task() {
    std::lock_guard lock(mu_);
    return on_task_;
  }

 private:
  const Mode mode_;
  std::mutex mu_;
  int on_task_ = 0;
};

TEST(SessionAsync, EveryWayOfSendingEndsTheCallOnce) {
  struct Case {
    const char* name;
    AnsweringTransport::Mode mode;
    std::string want;
    int on_task;  // sends made by Send, on a task
  };
  const Case cases[] = {
      {"sent at once", AnsweringTransport::Mode::kTrySend, "answer 2", 0},
      {"sent from a task", AnsweringTransport::Mode::kSendOnATask, "answer 2", 1},
      {"answered before the send returned", AnsweringTransport::Mode::kAnswerDuringSend,
       "answer 2", 1},
      {"failed at once", AnsweringTransport::Mode::kTrySendFails,
       "error: calling \"tools/call\": write: broken pipe", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* transport = new AnsweringTransport(c.mode);
    auto s = OpenOn(transport);
    ASSERT_TRUE(s) << s.error().message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    Outcomes got;
    (*s)->CallToolAsync(ctx, "x", "", got.Done(0));
    EXPECT_EQ(got.Wait(1), std::vector<std::string>{c.want});
    EXPECT_EQ(transport->on_task(), c.on_task);
    EXPECT_TRUE((*s)->Close());
    // Nothing arrives twice.
    EXPECT_EQ(got.Wait(1), std::vector<std::string>{c.want});
  }
}

// What a finished call's completion holds is let go of by the next call
// made, or at the latest by the close, not kept for the session's life.
TEST(SessionAsync, FinishedCallsLetGoOfTheirCompletions) {
  auto* transport = new AnsweringTransport(AnsweringTransport::Mode::kTrySend);
  auto s = OpenOn(transport);
  ASSERT_TRUE(s) << s.error().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  Outcomes got;
  std::weak_ptr<int> first;
  std::weak_ptr<int> second;
  for (auto* held : {&first, &second}) {
    auto token = std::make_shared<int>(0);
    *held = token;
    size_t i = held == &first ? 0 : 1;
    (*s)->CallToolAsync(ctx, "x", "{}",
                        [token, done = got.Done(i)](Result<schema::CallToolResult> r,
                                                    std::exception_ptr fault) {
                          done(std::move(r), fault);
                        });
    got.Wait(i + 1);
  }
  EXPECT_TRUE(first.expired()) << "the first call's completion outlived the next call";
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE(second.expired()) << "the last call's completion outlived the close";
  EXPECT_EQ(got.Wait(2), (std::vector<std::string>{"answer 2", "answer 3"}));
}

// Hands the reader messages that are ready at once: the initialize answer and
// each call's reply and, when `endless`, after the first reply a notification
// every time it is asked, as a server that never pauses would.
class BurstTransport final : public Transport {
 public:
  explicit BurstTransport(bool endless) : endless_(endless) {}

  Status Start(const Context&) override { return {}; }
  Status Send(const Context&, const Message& m) override {
    if (m.kind != Message::Kind::kRequest) return {};
    std::lock_guard lock(mu_);
    if (m.method == "initialize") {
      ready_.push_back(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25"}})");
    } else {
      ready_.push_back(StrCat(R"({"jsonrpc":"2.0","id":)", m.id,
                              R"(,"result":{"content":[{"type":"text","text":"done"}]}})"));
      replied_ = true;
    }
    cv_.notify_all();
    return {};
  }
  Result<std::optional<std::string>> ReceiveReady() override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kEndOfStream);
    if (!ready_.empty()) {
      std::string next = std::move(ready_.front());
      ready_.pop_front();
      return next;
    }
    if (endless_ && replied_) {
      return std::string(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})");
    }
    return std::nullopt;
  }
  Result<std::string> Receive() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !ready_.empty(); });
    if (closed_) return Fail(kEndOfStream);
    std::string next = std::move(ready_.front());
    ready_.pop_front();
    return next;
  }
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  const bool endless_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ready_;
  bool replied_ = false;
  bool closed_ = false;
};

// A completion that defers waking its taker (as the output writer does) is
// not held back for long: the reader lets the wake-up go before it waits for
// the next message, and within a few messages when they never stop coming.
TEST(SessionAsync, DeferredWakeUpsLeaveWhenTheReaderPausesOrWithinABurst) {
  for (bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "endless burst" : "reader pauses");
    auto s = Session::Open(Context::Background(), std::make_unique<BurstTransport>(endless),
                           Client(), nullptr);
    ASSERT_TRUE(s) << s.error().message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto woken = std::make_shared<Channel<std::string>>(1);
    (*s)->CallToolAsync(ctx, "x", "{}",
                        [woken](Result<schema::CallToolResult> r, std::exception_ptr) {
                          Defer([woken, text = Text(r)] { (void)woken->TrySend(text); });
                        });
    auto got = woken->Recv(ctx);
    ASSERT_TRUE(got) << "the deferred wake-up never came";
    EXPECT_EQ(*got, "done");
    EXPECT_TRUE((*s)->Close());
  }
}

// Takes requests in groups, as a medium that carries a stream of messages
// does, and answers each one it takes. Told to, it takes only the first of
// a group, or fails the group; single sends are always taken.
class GroupingTransport final : public SelfAnsweringTransport {
 public:
  enum class Mode { kTakesAll, kTakesOne, kFails };
  explicit GroupingTransport(Mode mode) : mode_(mode) {}

  Status Send(const Context&, const Message& m) override {
    if (m.method == "initialize") {
      AnswerInitialize();
    } else if (m.kind == Message::Kind::kRequest) {
      Answer(m);
    }
    return {};
  }
  Result<bool> TrySend(const Message& m) override {
    std::lock_guard lock(mu_);
    sends_.push_back("1");
    Answer(m);
    return true;
  }
  Result<size_t> TrySendSome(std::span<const Message> messages) override {
    std::lock_guard lock(mu_);
    sends_.push_back(StrCat("group of ", messages.size()));
    if (mode_ == Mode::kFails) return Fail("write: broken pipe");
    size_t n = mode_ == Mode::kTakesOne ? 1 : messages.size();
    for (size_t i = 0; i < n; i++) Answer(messages[i]);
    return n;
  }
  // How the requests were offered: "group of N" or "1" for a single send.
  std::vector<std::string> sends() {
    std::lock_guard lock(mu_);
    return sends_;
  }

 private:
  const Mode mode_;
  std::mutex mu_;
  std::vector<std::string> sends_;
};

// Calls made inside a DeferScope are held until the thread flushes, and
// then offered to the transport together; what it does not take goes on its
// own, and each call still ends exactly once with its own outcome.
TEST(SessionAsync, CallsMadeWhileDeferringLeaveTogether) {
  struct Case {
    const char* name;
    GroupingTransport::Mode mode;
    std::vector<std::string> sends;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all taken", GroupingTransport::Mode::kTakesAll, {"group of 3"},
       {"answer 2", "answer 3", "answer 4"}},
      {"one taken", GroupingTransport::Mode::kTakesOne, {"group of 3", "1", "1"},
       {"answer 2", "answer 3", "answer 4"}},
      {"the group fails", GroupingTransport::Mode::kFails, {"group of 3", "1", "1"},
       {"error: calling \"tools/call\": write: broken pipe", "answer 3", "answer 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* transport = new GroupingTransport(c.mode);
    auto s = OpenOn(transport);
    ASSERT_TRUE(s) << s.error().message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    Outcomes got;
    {
      DeferScope scope;
      for (size_t i = 0; i < 3; i++) (*s)->CallToolAsync(ctx, "x", "{}", got.Done(i));
      EXPECT_TRUE(transport->sends().empty()) << "sent before the flush";
      FlushDeferred();
      EXPECT_EQ(transport->sends(), c.sends);
    }
    EXPECT_EQ(got.Wait(3), c.want);
    EXPECT_TRUE((*s)->Close());
    EXPECT_EQ(got.Wait(3), c.want);
  }
}

// Held calls do not wait for the flush once they fill a group: a line of
// thousands of calls starts sending before its last call is made.
TEST(SessionAsync, HeldCallsLeaveOnceTheyFillAGroup) {
  auto* transport = new GroupingTransport(GroupingTransport::Mode::kTakesAll);
  auto s = OpenOn(transport);
  ASSERT_TRUE(s) << s.error().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  const std::string args = StrCat(R"({"text":")", std::string(6000, 'a'), R"("})");
  Outcomes got;
  DeferScope scope;
  for (size_t i = 0; i < 3; i++) (*s)->CallToolAsync(ctx, "x", args, got.Done(i));
  EXPECT_EQ(transport->sends(), std::vector<std::string>{"group of 3"});
  EXPECT_EQ(got.Wait(3), (std::vector<std::string>{"answer 2", "answer 3", "answer 4"}));
  EXPECT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace tavrik::mcp
