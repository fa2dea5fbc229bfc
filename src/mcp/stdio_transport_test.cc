#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "json/writer.h"
#include "mcp/fixture_testing.h"
#include "mcp/session.h"
#include "version/version.h"

namespace tavrik::mcp {
namespace {

using namespace std::chrono_literals;
using testing::FixtureCommand;
using testing::ScratchDir;

Command Shell(std::string script) {
  return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

Message Notification(std::string_view json) {
  return Message{Message::Kind::kNotification, json, "notifications/x", ""};
}

Result<std::shared_ptr<Session>> OpenFixture(std::vector<std::string> flags) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  return Session::Open(ctx, std::make_unique<StdioTransport>(FixtureCommand(std::move(flags)), 1s),
                       {.name = "orvane-aide",
                        .title = "",
                        .version = std::string(version::Version),
                        .websiteUrl = ""},
                       nullptr);
}

Result<schema::CallToolResult> Call(Session& s, std::string_view tool, std::string_view args) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  return s.CallTool(ctx, tool, args);
}

TEST(StdioTransport, WritesOneLinePerMessageAndReadsValues) {
  // cat sends our own lines back: what we write is exactly what it echoes.
  StdioTransport t(Command{.program = "cat"}, 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  ASSERT_TRUE(t.Send(Context::Background(), Notification(R"({"a":1})")));
  ASSERT_TRUE(t.Send(Context::Background(), Notification(R"({"b":"x y"})")));
  auto first = t.Receive();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, R"({"a":1})");
  auto second = t.Receive();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, R"({"b":"x y"})");
  EXPECT_TRUE(t.Close());
  auto end = t.Receive();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), kEndOfStream));
}

// ReceiveReady hands over what has arrived and never waits: nothing while
// the child is silent, every value once its output is in, and the end of
// the stream is left to Receive.
TEST(StdioTransport, ReceiveReadyTakesOnlyWhatHasArrived) {
  StdioTransport t(Command{.program = "cat"}, 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  auto none = t.ReceiveReady();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(t.Send(Context::Background(), Notification(R"({"a":1})")));
  ASSERT_TRUE(t.Send(Context::Background(), Notification(R"({"b":2})")));
  // The first value, once cat has echoed it; the second may still be on its
  // way, so Receive (which waits) takes whichever ReceiveReady has not.
  std::optional<std::string> first;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!first && std::chrono::steady_clock::now() < deadline) {
    auto ready = t.ReceiveReady();
    ASSERT_TRUE(ready) << ready.error().message();
    first = std::move(*ready);
    if (!first) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(first, R"({"a":1})");
  auto ready = t.ReceiveReady();
  ASSERT_TRUE(ready) << ready.error().message();
  auto second = *ready ? Result<std::string>(std::move(**ready)) : t.Receive();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, R"({"b":2})");

  EXPECT_TRUE(t.Close());
  auto after = t.ReceiveReady();
  EXPECT_FALSE(after && *after) << "a value after the end";
  auto end = t.Receive();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), kEndOfStream));
}

// Several messages leave in writes of at most PIPE_BUF bytes, whole and in
// order; the first one too long to leave whole without waiting ends the
// sending there, and a closed transport fails.
TEST(StdioTransport, TrySendSomeSendsWholeMessagesUpToOneTooLong) {
  StdioTransport t(Command{.program = "cat"}, 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  // Two of these fit in one atomic write, three do not.
  std::vector<std::string> texts;
  for (char c : std::string("abcde")) {
    texts.push_back(StrCat(R"({")", c, R"(":")", std::string(1500, c), R"("})"));
  }
  const std::string tooLong = StrCat(R"({"z":")", std::string(PIPE_BUF, 'z'), R"("})");
  std::vector<Message> messages;
  for (const auto& text : texts) messages.push_back(Notification(text));
  messages.push_back(Notification(tooLong));
  messages.push_back(Notification(R"({"after":1})"));

  auto sent = t.TrySendSome(messages);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, texts.size());
  for (const auto& text : texts) {
    auto v = t.Receive();
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, text);
  }
  auto none = t.TrySendSome(std::span(messages).subspan(texts.size(), 1));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u);

  EXPECT_TRUE(t.Close());
  auto closed = t.TrySendSome(messages);
  EXPECT_FALSE(closed && *closed > 0) << "sent after the close";
}

TEST(StdioTransport, EndOfOutputIsEndOfStream) {
  StdioTransport t(Shell(R"(printf '{"x":1}\r\n'; exec >&-; sleep 30)"), 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  auto v = t.Receive();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, R"({"x":1})");
  auto end = t.Receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
  auto closed = t.Close();  // sleep reads no input: it is terminated
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "signal: terminated");
}

TEST(StdioTransport, ChildThatClosedItsInputBreaksTheStream) {
  StdioTransport t(Shell("exec 0<&-; echo closed; sleep 30"), 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  // Its "closed" is not JSON, but it shows the input is already shut.
  auto noise = t.Receive();
  ASSERT_FALSE(noise);
  EXPECT_EQ(noise.error().message(), "invalid character 'c' looking for beginning of value");
  auto sent = t.Send(Context::Background(), Notification("{}"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "write: broken pipe");
  auto again = t.Send(Context::Background(), Notification("{}"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "write: broken pipe");
  auto closed = t.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "signal: terminated");
}

TEST(StdioTransport, ContextEndsAWaitForRoomBeforeTheFirstByte) {
  // A child that never reads: its input pipe fills up. Messages this small
  // go into a pipe whole or not at all, so the send that finds it full has
  // written nothing and may give up when its context ends.
  StdioTransport t(Shell("sleep 30"), 1s);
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
  EXPECT_EQ(sent.error().message(), "context deadline exceeded");
  EXPECT_GT(sends, 1);
  auto closed = t.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "signal: terminated");
  auto after = t.Send(Context::Background(), Notification("{}"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "write: file already closed");
}

TEST(StdioTransport, TrySendOnlyWhenNothingMustWait) {
  // cat echoes what arrives, so every message TrySend reports as sent must
  // come back whole, in order.
  StdioTransport clear(Command{.program = "cat"}, 1s);
  ASSERT_TRUE(clear.Start(Context::Background()));
  auto small = clear.TrySend(Notification(R"({"a":1})"));
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_TRUE(*small);
  // Beyond the pipe's atomic size a message could be left half-written.
  const std::string big = R"({"p":")" + std::string(PIPE_BUF, 'x') + R"("})";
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

  // A child that never reads: once its pipe is full, TrySend declines
  // rather than wait, having written nothing.
  StdioTransport full(Shell("sleep 30"), 1s);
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
  auto closed = full.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "signal: terminated");
  auto after = full.TrySend(Notification("{}"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "write: file already closed");

  // A child that closed its input: the same failure Send reports.
  StdioTransport gone(Shell("exec 0<&-; echo closed; sleep 30"), 1s);
  ASSERT_TRUE(gone.Start(Context::Background()));
  ASSERT_FALSE(gone.Receive());  // its "closed": the input is shut by now
  auto broken = gone.TrySend(Notification("{}"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "write: broken pipe");
  ASSERT_FALSE(gone.Close());
}

TEST(StdioTransport, CloseEndsASendStuckInTheMiddleOfAMessage) {
  StdioTransport t(Shell("sleep 30"), 1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  // Larger than any pipe: part of it goes in and the rest must wait; with
  // no context to end the wait, only the close does.
  const std::string message = R"({"p":")" + std::string(4 << 20, 'x') + R"("})";
  // Shared: the task may still be inside TrySend when this test goes on.
  auto result = std::make_shared<Channel<Status>>(1);
  Go([&t, &message, result] {
    (void)result->TrySend(t.Send(Context::Background(), Notification(message)));
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  EXPECT_FALSE(result->Recv(ctx));  // still stuck
  auto closed = t.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "signal: terminated");
  auto sent = result->Recv();
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().message(), "write: file already closed");
}

// A server that stops reading halfway through a message holds its sender
// no longer than the sender's context; the rest of the message goes ahead
// of the next one, so the server still reads whole messages, in order.
TEST(StdioTransport, SenderGivingUpHalfwayLeavesTheRestForTheNextMessage) {
  ScratchDir dir;
  std::string go = dir.File("go"), out = dir.File("out");
  StdioTransport t(Shell("while [ ! -e " + go + " ]; do sleep 0.05; done; exec cat > " + out),
                   1s);
  ASSERT_TRUE(t.Start(Context::Background()));
  const std::string first = R"({"p":")" + std::string(4 << 20, 'x') + R"("})";
  const std::string second = R"({"n":2})";

  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  Status sent = t.Send(ctx, Notification(first));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "write: message left unfinished: context deadline exceeded");
  EXPECT_TRUE(Is(sent.error(), kDeadlineExceeded));

  // Still not reading: the next sender's own context ends its wait, and as
  // nothing of its message went out, with the context's own error.
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 100ms);
  sent = t.Send(short_ctx, Notification(second));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "context deadline exceeded");

  std::ofstream(go).put('\n');
  auto [long_ctx, cancel_long] = WithTimeout(Context::Background(), 30s);
  ASSERT_TRUE(t.Send(long_ctx, Notification(second)));
  ASSERT_TRUE(t.Close());
  EXPECT_TRUE(testing::ReadFile(out) == first + "\n" + second + "\n")
      << "the server read something other than the two whole messages";
}

// On the loop, a message the pipe cannot take waits in the transport's
// queue, holding up no thread: SendAsync returns at once. Each message ends
// with its own context, by what had left of it by then; what the server
// reads is still whole messages, in order, once it reads again.
TEST(StdioTransport, QueuedMessagesEndWithTheirContextsAndLeaveWholeInOrder) {
  ScratchDir dir;
  std::string go = dir.File("go"), out = dir.File("out");
  Loop loop;
  ASSERT_TRUE(loop.RunInBackground());
  StdioTransport t(Shell("while [ ! -e " + go + " ]; do sleep 0.05; done; exec cat > " + out),
                   1s, &loop);
  ASSERT_TRUE(t.Start(Context::Background()));
  ASSERT_TRUE(t.Subscribe([](Result<std::string> v) { return v.has_value(); }));
  ASSERT_TRUE(t.SendsAsync());

  // Larger than any pipe, so part of it goes and the rest must wait.
  const std::string big = R"({"p":")" + std::string(4 << 20, 'x') + R"("})";
  const std::string dropped = R"({"n":2})";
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

  auto [big_ctx, cancel_big] = WithTimeout(Context::Background(), 300ms);
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 100ms);
  auto big_sent = send(big_ctx, big);
  auto dropped_sent = send(short_ctx, dropped);
  auto third_sent = send(Context::Background(), third);

  auto st = outcome(*dropped_sent);
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().message(), "context deadline exceeded");
  st = outcome(*big_sent);
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().message(), "write: message left unfinished: context deadline exceeded");
  // Queued behind the rest of the first, with no context to end it.
  auto [wait, cancel_wait] = WithTimeout(Context::Background(), 200ms);
  EXPECT_FALSE(third_sent->Recv(wait));

  std::ofstream(go).put('\n');
  st = outcome(*third_sent);
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st) << st->error().message();
  ASSERT_TRUE(t.Close());
  EXPECT_TRUE(testing::ReadFile(out) == big + "\n" + third + "\n")
      << "the server read something other than the two whole messages";
}

// A child that closes its input while messages wait for room: the one
// begun and the ones behind it end with the write's failure at once, not
// with their contexts, and so does every later send.
TEST(StdioTransport, QueuedMessagesEndWithTheWriteFailure) {
  Loop loop;
  ASSERT_TRUE(loop.RunInBackground());
  StdioTransport t(Shell("sleep 0.3; exec 0<&-; sleep 30"), 1s, &loop);
  ASSERT_TRUE(t.Start(Context::Background()));
  ASSERT_TRUE(t.Subscribe([](Result<std::string> v) { return v.has_value(); }));
  const std::string big = R"({"p":")" + std::string(4 << 20, 'x') + R"("})";
  auto send = [&](const std::string& text) {
    auto outcome = std::make_shared<Channel<Status>>(1);
    t.SendAsync(Context::Background(), Notification(text),
                [outcome](Status st) { (void)outcome->TrySend(st); });
    return outcome;
  };
  auto begun = send(big);
  auto behind = send(R"({"n":2})");
  for (auto* outcome : {&begun, &behind}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto st = (*outcome)->Recv(ctx);
    ASSERT_TRUE(st);
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error().message(), "write: broken pipe");
  }
  auto later = send("{}");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto st = later->Recv(ctx);
  ASSERT_TRUE(st) << "a send after the failure waits";
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().message(), "write: broken pipe");
  (void)t.Close();
}

// Close ends what still waits in the queue, begun or not, with the error a
// send to a closed pipe reads, and later sends fail the same way.
TEST(StdioTransport, CloseEndsTheQueuedMessages) {
  Loop loop;
  ASSERT_TRUE(loop.RunInBackground());
  StdioTransport t(Shell("sleep 30"), 1s, &loop);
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
  auto closed = t.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "signal: terminated");
  for (auto& outcome : outcomes) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto st = outcome->Recv(ctx);
    ASSERT_TRUE(st);
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error().message(), "write: file already closed");
  }
  Status after;
  t.SendAsync(Context::Background(), Notification("{}"), [&](Status st) { after = st; });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "write: file already closed");
}

TEST(StdioTransport, CloseSequence) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string want;  // "ok" for no error
  };
  const Case cases[] = {
      {"exits when its input closes", {}, "ok"},
      {"exits with a status", {"--exit-code", "3"}, "exit status 3"},
      {"stops on SIGTERM", {"--on-stdin-close", "ignore"}, "signal: terminated"},
      {"ignores SIGTERM too", {"--on-stdin-close", "ignore", "--ignore-sigterm"}, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--pid-file", dir.File("pid")});
    auto s = OpenFixture(flags);
    ASSERT_TRUE(s) << s.error().message();
    pid_t pid = testing::ReadPid(dir.File("pid"));
    EXPECT_TRUE(testing::Alive(pid));
    auto closed = (*s)->Close();
    EXPECT_EQ(closed ? "ok" : closed.error().message(), c.want);
    EXPECT_FALSE(testing::Alive(pid));
  }
}

TEST(StdioTransport, NonJSONLineEndsTheSession) {
  auto s = OpenFixture({});
  ASSERT_TRUE(s) << s.error().message();
  auto during = Call(**s, "write_stdout", R"({"text":"oops, a log line\n"})");
  ASSERT_FALSE(during);
  const std::string want =
      "connection closed: calling \"tools/call\": client is closing: invalid character 'o' "
      "looking for beginning of value";
  EXPECT_EQ(during.error().message(), want);
  auto later = Call(**s, "echo", "");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), want);
  EXPECT_TRUE((*s)->Close());  // the child itself is still well
}

TEST(StdioTransport, LineFraming) {
  constexpr std::string_view kNote =
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
  constexpr std::string_view kAnswer =
      R"({"jsonrpc":"2.0","id":$ID,"result":{"content":[{"type":"text","text":"ok"}]}})";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: the call gets "ok"
  };
  const Case cases[] = {
      {"two messages on two CRLF lines", StrCat(kNote, "\r\n", kAnswer, "\r\n"), ""},
      {"one message over several lines",
       "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": $ID,\n"
       "  \"result\": {\"content\": [{\"type\": \"text\", "
       "\"text\": \"ok\"}]}\n}\n",
       ""},
      {"blank lines between messages", StrCat("\n\n", kNote, "\n\n\r\n", kAnswer, "\n"), ""},
      {"two messages on one line", StrCat(kNote, " ", kAnswer, "\n"),
       "connection closed: calling \"tools/call\": client is closing: invalid trailing data at "
       "the end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = OpenFixture({});
    ASSERT_TRUE(s) << s.error().message();
    std::string args = "{\"text\":";
    json::AppendString(args, c.text);
    args += "}";
    auto r = Call(**s, "write_stdout", args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->content.at(0).text, "ok");
      EXPECT_TRUE(Call(**s, "echo", ""));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_TRUE((*s)->Close());
  }
}

TEST(StdioTransport, WholeSessionWithCRLFOrPrettyOutput) {
  for (const char* flag : {"--crlf", "--pretty"}) {
    SCOPED_TRACE(flag);
    auto s = OpenFixture({flag});
    ASSERT_TRUE(s) << s.error().message();
    auto r = Call(**s, "echo", R"({"a":1})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content.at(0).text, R"({"a":1})");
    EXPECT_TRUE((*s)->Close());
  }
}

TEST(StdioTransport, ServerStderrNeverReachesOurs) {
  char path[] = "/tmp/stdio_transport_stderr_XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  int saved = dup(2);
  dup2(file, 2);
  bool opened = false;
  bool called = false;
  {
    auto s = OpenFixture({"--stderr-noise", "server complaining"});
    if (s) {
      opened = true;
      called = Call(**s, "echo", "").has_value();
      (void)(*s)->Close();
    }
  }
  dup2(saved, 2);
  close(saved);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(called);
  EXPECT_EQ(lseek(file, 0, SEEK_END), 0);
  close(file);
  unlink(path);
}

}  // namespace
}  // namespace tavrik::mcp
