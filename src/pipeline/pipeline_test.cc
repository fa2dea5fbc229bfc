/*
 * Drives a Pipeline end to end with in-memory readers and writers and a scripted Caller, then
 * checks the bytes written, the RunResult flags and, in places, the log. Input goes in as JSON
 * batch lines built by oneCall, and the answers are compared with lines built by resultLine. Order
 * and overlap are forced with Signal, with hooks that block inside HookReader, and with a caller
 * that postpones its answers, instead of being left to chance. Waits on the test's own signals and
 * counters give up after 10 seconds, so a stalled pipeline tends to show as a failed check and not
 * as a hang. No event loop is passed, so the runs cover the threaded mode only.
 */
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "pipeline/test_caller.h"

namespace tavrik::pipeline {
namespace {

using namespace std::chrono_literals;

// A batch line of one call to files__<tool> with id `id`.
std::string oneCall(const std::string& id, const std::string& tool = "read") {
  // Both strings are pasted in unescaped, so they must not contain quotes, backslashes or other
  // characters that JSON escapes.
  return R"([{"id":")" + id +
         R"(","type":"function","function":{"name":"files__)" + tool +
         R"(","arguments":"{}"}}])";
}

std::string resultLine(const std::string& id, const std::string& content) {
  return R"([{"role":"tool","tool_call_id":")" + id + R"(","content":")" +
         content + R"("}])";
}

// Hands out one chunk per read, then the end of input. Before each read it
// calls `hook` with the read's number (from 1), which may block.
class HookReader : public io::Reader {
 public:
  HookReader(std::vector<std::string> chunks,
             std::function<void(int)> hook = nullptr)
      : chunks_(std::move(chunks)), hook_(std::move(hook)) {}
  // The read is counted and announced before the hook runs, and the hook runs with the lock
  // released. A test can therefore learn that read 3 has begun while its hook still blocks. The
  // read that reports the end of input is counted too.
  Result<size_t> Read(char* buf, size_t n) override {
    int number;
    {
      std::lock_guard lock(mu_);
      number = ++reads_;
    }
    cv_.notify_all();
    if (hook_) hook_(number);
    if (next_ == chunks_.size()) return Fail(io::kEOF);
    std::string& s = chunks_[next_];
    // A chunk longer than the buffer is handed out over several reads, so the read count matches
    // the chunk count only while each chunk fits.
    size_t take = std::min(n, s.size());
    std::memcpy(buf, s.data(), take);
    s.erase(0, take);
    if (s.empty()) next_++;
    return take;
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // True once the n-th read has begun, which does not mean that it has returned; false after 10
  // seconds.
  bool WaitForReads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reads_ >= n; });
  }

 private:
  std::vector<std::string> chunks_;
  // Like chunks_, used without the lock, because only the reading thread touches it. The lock
  // covers just the counter, which the tests look at from outside.
  size_t next_ = 0;
  std::function<void(int)> hook_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;
};

// Fails each write and counts the attempts. The count is atomic so that it can be read on a thread
// other than the writing one.
class FailingWriter : public io::Writer {
 public:
  Status Write(std::string_view) override {
    calls_++;
    return Fail("write: broken pipe");
  }
  int calls() const { return calls_; }

 private:
  std::atomic<int> calls_{0};
};

// A logger whose output is kept in memory. The lock lets lines arrive from one thread while
// another takes a copy of them.
class LogCapture {
 public:
  logging::Logger& logger() { return logger_; }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last because its sink uses mu_ and lines_: they are built before it and destroyed
  // after it. The sink holds `this`, so the object has to stay where it is.
  logging::Logger logger_{[this](std::string_view s) {
                            std::lock_guard lock(mu_);
                            lines_.emplace_back(s);
                          },
                          false};
};

// Answers with the tool's name, so the expected content of a call made by oneCall(id, "list") is
// "list".
FuncCaller::Func echoTool() {
  return [](const Context&, std::string_view, std::string_view tool,
            std::string_view) {
    return Result<schema::CallToolResult>(TextResult(std::string(tool)));
  };
}

// Signals between a test and the calls it drives.
class Signal {
 public:
  // Latches: once fired it stays fired, so a Wait that starts later returns at once and no wake-up
  // can be missed.
  void Fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // False after 10 seconds without Fire. Callers turn that into a failed call or a failed
  // assertion.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return fired_; });
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

TEST(Pipeline, NoLinesNoOutput) {
  // No input at all, one empty line, and blank lines with both kinds of line ending. None of them
  // may produce output, a call or a log entry.
  for (std::string input : {"", "\n", "\r\n\n\r\n"}) {
    SCOPED_TRACE(input.size());
    io::StringReader r(input);
    io::StringWriter w;
    FuncCaller caller(echoTool());
    LogCapture log;
    RunResult got =
        NewPipeline(r, w, caller, nullptr, &log.logger(), DefaultFIFOCap)
            .Run(Context::Background());
    EXPECT_FALSE(got.internalErr);
    EXPECT_FALSE(got.dropped);
    EXPECT_EQ(w.str(), "");
    EXPECT_EQ(caller.calls(), 0);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(Pipeline, AnswersEveryLineInOrderWithErrorLines) {
  const std::string input =
      R"([{"id":"call_1","type":"function","function":{"name":"files__read","arguments":"{\"p\":1}"}}])"
      "\n"
      "\r\n"
      "{}\n"
      "[]\r\n"
      "   \n"
      R"([{"function":{"name":"a__b"}}])"
      "\n"
      R"([{"id":"a","function":{"name":"nosep"}},{"id":"b","function":{"name":"files__list","arguments":"[1]"}}])";
  const std::string want =
      resultLine("call_1", R"(x \u003c y)") + "\n" +
      R"({"error":{"line":2,"message":"input line is not a JSON array"}})"
      "\n"
      "[]\n"
      R"({"error":{"line":4,"message":"invalid JSON: incomplete JSON at offset 3"}})"
      "\n"
      R"({"error":{"line":5,"message":"call 0: missing required field \"id\""}})"
      "\n"
      R"([{"role":"tool","tool_call_id":"a","content":"Error: unknown tool: nosep"},)"
      R"({"role":"tool","tool_call_id":"b","content":"Error: invalid arguments: arguments must be a JSON object"}])"
      "\n";
  // Output and flags must not depend on whether a logger is present.
  for (bool withLogger : {true, false}) {
    SCOPED_TRACE(withLogger ? "with logger" : "without logger");
    io::StringReader r(input, 5);
    io::StringWriter w;
    // Written by the call and read after Run without a lock. That holds because exactly one call
    // reaches the caller; the two on the last line are rejected before it.
    std::string sentArgs;
    FuncCaller caller([&](const Context&, std::string_view, std::string_view,
                          std::string_view a) {
      sentArgs = a;
      return Result<schema::CallToolResult>(TextResult("x < y"));
    });
    LogCapture log;
    RunResult got = NewPipeline(r, w, caller, nullptr,
                                withLogger ? &log.logger() : nullptr, 4)
                        .Run(Context::Background());
    EXPECT_TRUE(got.internalErr);
    EXPECT_FALSE(got.dropped);
    EXPECT_EQ(w.str(), want);
    EXPECT_EQ(sentArgs, R"({"p":1})");
    EXPECT_EQ(caller.calls(), 1);
    if (withLogger) {
      EXPECT_EQ(log.lines(),
                (std::vector<std::string>{
                    "line 2: input line is not a JSON array\n",
                    "line 4: invalid JSON: incomplete JSON at offset 3\n",
                    "line 5: call 0: missing required field \"id\"\n",
                }));
    }
  }
}

// An empty batch counts as valid too: it is answered with "[]" and leaves internalErr unset.
TEST(Pipeline, AllValidLinesAreNoFailure) {
  io::StringReader r(oneCall("1") + "\n" + oneCall("2", "list") + "\n[]\n");
  io::StringWriter w;
  FuncCaller caller(echoTool());
  RunResult got = NewPipeline(r, w, caller, nullptr, nullptr, 64)
                      .Run(Context::Background());
  EXPECT_FALSE(got.internalErr);
  EXPECT_FALSE(got.dropped);
  EXPECT_EQ(w.str(), resultLine("1", "read") + "\n" + resultLine("2", "list") +
                         "\n[]\n");
}

TEST(Pipeline, OverlongLineGetsItsErrorLineAndTheNextLineRuns) {
  // One byte over the limit, and all spaces. Parsed as JSON it would be reported as invalid, so
  // the expected message also shows that the length is checked before the content.
  io::StringReader r(std::string(MaxLineSize + 1, ' ') + "\r\n" + oneCall("n") +
                     "\n");
  io::StringWriter w;
  FuncCaller caller(echoTool());
  LogCapture log;
  RunResult got = NewPipeline(r, w, caller, nullptr, &log.logger(), 64)
                      .Run(Context::Background());
  EXPECT_TRUE(got.internalErr);
  EXPECT_EQ(
      w.str(),
      R"({"error":{"line":1,"message":"input line exceeds 16 MiB limit"}})"
      "\n" +
          resultLine("n", "read") + "\n");
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"line 1: input line exceeds 16 MiB limit\n"}));
}

TEST(Pipeline, LaterBatchFinishingFirstWaitsForItsTurn) {
  Signal fastDone;
  FuncCaller caller([&](const Context&, std::string_view, std::string_view tool,
                        std::string_view) -> Result<schema::CallToolResult> {
    if (tool == "slow" && !fastDone.Wait()) return Fail("fast call never ran");
    if (tool == "fast") fastDone.Fire();
    return TextResult(std::string(tool));
  });
  io::StringReader r(oneCall("1", "slow") + "\n" + oneCall("2", "fast") + "\n" +
                     oneCall("3", "other") + "\n");
  io::StringWriter w;
  RunResult got = NewPipeline(r, w, caller, nullptr, nullptr, 64)
                      .Run(Context::Background());
  EXPECT_FALSE(got.internalErr);
  EXPECT_EQ(w.str(), resultLine("1", "slow") + "\n" + resultLine("2", "fast") +
                         "\n" + resultLine("3", "other") + "\n");
}

TEST(Pipeline, CancellationFinishesStartedLinesAndReadsNoMore) {
  auto cancellable = WithCancel(Context::Background());
  const Context ctx = cancellable.first;
  Signal twoStarted;
  std::atomic<int> started{0};
  FuncCaller caller([&](const Context& cctx, std::string_view, std::string_view,
                        std::string_view) -> Result<schema::CallToolResult> {
    if (++started == 2) twoStarted.Fire();
    // Holds the call open until its context ends, so nothing but the cancellation can finish the
    // two started lines.
    cctx.Wait();
    return Fail(*cctx.Err());
  });
  // The third read waits for the cancellation, so the line it returns comes
  // after it; a fourth read must never happen.
  std::atomic<bool> readAfterCancel{false};
  HookReader r({oneCall("1") + "\n", oneCall("2") + "\n", oneCall("3") + "\n",
                oneCall("4") + "\n"},
               [&](int n) {
                 if (n == 3) ctx.WaitUntil(Clock::now() + 10s);
                 if (n >= 4) readAfterCancel = true;
               });
  io::StringWriter w;
  RunResult got;
  // Declared after everything its lambda refers to, so if an assertion below returns early, the
  // thread is joined before those objects are destroyed.
  std::jthread run(
      [&] { got = NewPipeline(r, w, caller, nullptr, nullptr, 64).Run(ctx); });
  // Cancel while both calls run and the third read waits for input.
  ASSERT_TRUE(twoStarted.Wait());
  // Returns while the third read is still held in its hook, since reads are counted before the
  // hook runs. The cancellation thus falls inside that read.
  ASSERT_TRUE(r.WaitForReads(3));
  cancellable.second();
  run.join();
  // Set although all three lines read were answered: it tells that the run was cancelled before
  // the end of the input.
  EXPECT_TRUE(got.dropped);
  EXPECT_FALSE(got.internalErr);
  EXPECT_FALSE(readAfterCancel);
  EXPECT_EQ(r.reads(), 3);
  // A cancelled call is reported under its server's name, not as a time-out. The third line,
  // returned after the cancellation, gets the same answer as the two that were running.
  const std::string content = "Error: server 'files': context canceled";
  EXPECT_EQ(w.str(), resultLine("1", content) + "\n" +
                         resultLine("2", content) + "\n" +
                         resultLine("3", content) + "\n");
}

TEST(Pipeline, ClosedOutputStillReadsAndRunsEverything) {
  std::string input;
  for (int i = 0; i < 6; i++) input += oneCall(std::to_string(i)) + "\n";
  io::StringReader r(input);
  FailingWriter w;
  FuncCaller caller(echoTool());
  LogCapture log;
  // With six lines and a queue of two, the run can end only if the queue keeps being emptied after
  // the failed write; otherwise the loop would wait for room for ever.
  RunResult got = NewPipeline(r, w, caller, nullptr, &log.logger(), 2)
                      .Run(Context::Background());
  EXPECT_TRUE(got.internalErr);
  EXPECT_FALSE(got.dropped);
  EXPECT_EQ(caller.calls(), 6);
  EXPECT_EQ(w.calls(), 1);  // Nothing is tried after the first failure.
  // Run reports a write failure through internalErr alone and logs nothing for it.
  EXPECT_TRUE(log.lines().empty());
}

TEST(Pipeline, ReadingWaitsWhileFifoCapLinesAreQueued) {
  constexpr size_t kCap = 2;
  constexpr int kLines = 8;
  Signal release;
  FuncCaller caller([&](const Context&, std::string_view, std::string_view tool,
                        std::string_view) -> Result<schema::CallToolResult> {
    if (tool == "slow" && !release.Wait()) return Fail("never released");
    return TextResult(std::string(tool));
  });
  std::vector<std::string> chunks{oneCall("0", "slow") + "\n"};
  for (int i = 1; i < kLines; i++) {
    chunks.push_back(oneCall(std::to_string(i)) + "\n");
  }
  // One line per read: the writer holds line 1, kCap lines wait in its
  // queue, and the reading loop waits to enqueue the line after them.
  constexpr int kReadsWhileBlocked = kCap + 2;
  std::atomic<bool> readTooEarly{false};
  HookReader r(chunks, [&](int n) {
    if (n > kReadsWhileBlocked && !release.Fired()) readTooEarly = true;
  });
  io::StringWriter w;
  RunResult got;
  std::jthread run([&] {
    got = NewPipeline(r, w, caller, nullptr, nullptr, kCap)
              .Run(Context::Background());
  });
  ASSERT_TRUE(r.WaitForReads(kReadsWhileBlocked));
  // Waiting for something not to happen: give a faulty loop the chance to
  // read on before the slow line is let go.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.reads(), kReadsWhileBlocked);
  release.Fire();
  run.join();
  EXPECT_FALSE(readTooEarly);
  EXPECT_FALSE(got.internalErr);
  std::string want = resultLine("0", "slow") + "\n";
  for (int i = 1; i < kLines; i++) {
    want += resultLine(std::to_string(i), "read") + "\n";
  }
  EXPECT_EQ(w.str(), want);
}

// Ends each call through Defer, on the thread that started it, as a
// session that holds the call's request until that thread flushes. Calls
// still open after 10 s are ended by a watchdog and counted, so that a
// reading loop that never flushes fails the test instead of hanging it.
class DeferringCaller : public Caller {
 public:
  DeferringCaller()
      : watchdog_([this](std::stop_token stop) {
          for (;;) {
            // Copied under the lock so that End, which runs the pipeline's callback, is called
            // without holding mu_, which Start needs.
            std::vector<std::shared_ptr<openCall>> open;
            {
              std::unique_lock lock(mu_);
              // The condition is always false, so the wait ends only when 10 seconds are over or a
              // stop is requested. The time runs from the start of the wait, not from the start of
              // each call.
              cv_.wait_for(lock, stop, 10s, [] { return false; });
              if (stop.stop_requested()) return;
              open = open_;
            }
            for (auto& call : open) {
              // Calls that ended normally stay in the list; End returns false for them, so they
              // are not counted.
              if (call->End()) rescued_++;
            }
          }
        }) {}

  // Required by the interface. It gives the answer that Start gives, but without deferring it.
  Result<schema::CallToolResult> Call(const Context&, std::string_view,
                                      std::string_view tool,
                                      std::string_view) override {
    return TextResult(std::string(tool));
  }
  void Start(const Context&, std::string_view, std::string_view tool,
             std::string_view, CallDone done) override {
    // The tool name is copied so that the entry, which stays in open_ after the call has ended,
    // does not depend on a view that is valid only until `done` runs.
    auto call = std::make_shared<openCall>(std::move(done), std::string(tool));
    {
      std::lock_guard lock(mu_);
      // Listed before it is deferred, so the watchdog can find the call even if the deferred
      // action never runs.
      open_.push_back(call);
    }
    Defer([call] { call->End(); });
  }
  // Calls the watchdog had to end.
  int rescued() {
    watchdog_.request_stop();
    watchdog_.join();
    return rescued_;
  }

 private:
  struct openCall {
    openCall(CallDone done, std::string tool)
        : done(std::move(done)), tool(std::move(tool)) {}
    // Ends the call unless it has ended; true when this ended it.
    bool End() {
      // The deferred action and the watchdog may both get here; the exchange lets one of them
      // through, which keeps the promise that `done` runs exactly once.
      if (ended.exchange(true)) return false;
      done(TextResult(tool), nullptr);
      return true;
    }
    CallDone done;
    std::string tool;
    std::atomic<bool> ended{false};
  };

  std::mutex mu_;
  // The _any variant is needed for the wait that takes a stop token, through which a stop request
  // wakes the watchdog at once.
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<openCall>> open_;  // Guarded by mu_.
  std::atomic<int> rescued_{0};
  // Declared last so that the thread starts after the members it uses exist, and is stopped and
  // joined before they are destroyed.
  std::jthread watchdog_;
};

// What the lines deferred (their requests, in the program) leaves before
// the reading loop waits for more input, and before it waits for room in
// the writer's queue: otherwise the loop would wait for a line that only
// it can finish.
TEST(Pipeline, WhatLinesDeferLeavesBeforeTheLoopWaits) {
  struct Case {
    const char* name;
    bool oneLinePerRead;  // the loop refills between lines
    size_t cap;
  };
  // The first case has room for all 8 lines, so only the next read can make the loop wait. The
  // second puts all lines in one chunk with a queue of 2, so the loop runs out of room while lines
  // are still at hand.
  const Case cases[] = {
      {"before reading", true, 64},
      {"before waiting for room", false, 2},
  };
  constexpr int kLines = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeferringCaller caller;
    std::vector<std::string> chunks;
    std::string want;
    for (int i = 0; i < kLines; i++) {
      std::string line = oneCall(std::to_string(i)) + "\n";
      if (c.oneLinePerRead || chunks.empty()) {
        chunks.push_back(line);
      } else {
        chunks.back() += line;
      }
      want += resultLine(std::to_string(i), "read") + "\n";
    }
    io::StringWriter w;
    // Before reading line N+1, line N is out: its call ended without any
    // help from a later line.
    std::atomic<int> late{0};
    // Runs on the reading loop's own thread and blocks it, so a line can come out only if its call
    // was let go before the read began. Read 3, for example, expects the answers to calls "0" and
    // "1". Read 9, which meets the end of input, is checked as well.
    HookReader r(chunks, [&](int n) {
      if (!c.oneLinePerRead || n < 2 || n > kLines + 1) return;
      std::string prefix;
      for (int i = 0; i < n - 1; i++) {
        prefix += resultLine(std::to_string(i), "read") + "\n";
      }
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (w.str() != prefix && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      // Counted instead of waited for without limit, so a line that is held back fails the check
      // after Run.
      if (w.str() != prefix) late++;
    });
    RunResult got = NewPipeline(r, w, caller, nullptr, nullptr, c.cap)
                        .Run(Context::Background());
    EXPECT_EQ(caller.rescued(), 0) << "calls ended only by the watchdog";
    EXPECT_EQ(late, 0) << "lines still held when the next read began";
    EXPECT_FALSE(got.internalErr);
    EXPECT_EQ(w.str(), want);
  }
}

TEST(Pipeline, ReadFailureEndsTheRunAfterWritingWhatWasRead) {
  // Gives one complete line and then an error that is not the end of input, which Run must treat
  // as a failure, unlike kEOF.
  struct FailAfterOne : io::Reader {
    bool gave = false;
    Result<size_t> Read(char* buf, size_t n) override {
      if (gave) return Fail("read: input/output error");
      gave = true;
      std::string line = oneCall("1") + "\n";
      std::memcpy(buf, line.data(), std::min(n, line.size()));
      return std::min(n, line.size());
    }
  } r;
  io::StringWriter w;
  FuncCaller caller(echoTool());
  LogCapture log;
  RunResult got = NewPipeline(r, w, caller, nullptr, &log.logger(), 64)
                      .Run(Context::Background());
  EXPECT_TRUE(got.internalErr);
  EXPECT_FALSE(got.dropped);
  // The line read before the failure is still answered, because Run closes the writer, and so
  // waits for the queued lines, on this path too.
  EXPECT_EQ(w.str(), resultLine("1", "read") + "\n");
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"reading input: read: input/output error\n"}));
}

// The exception becomes the content of its own call's result. The other call of the batch and the
// next line are answered as usual, and internalErr stays unset because no input line got an error
// line.
TEST(Pipeline, ThrowingCallerFailsOnlyItsCall) {
  FuncCaller caller([](const Context&, std::string_view, std::string_view tool,
                       std::string_view) -> Result<schema::CallToolResult> {
    if (tool == "bad") throw std::runtime_error("unexpected reply shape");
    return TextResult("fine");
  });
  io::StringReader r(
      R"([{"id":"1","function":{"name":"s__bad"}},{"id":"2","function":{"name":"s__ok"}}])"
      "\n" +
      oneCall("3") + "\n");
  io::StringWriter w;
  RunResult got = NewPipeline(r, w, caller, nullptr, nullptr, 64)
                      .Run(Context::Background());
  EXPECT_FALSE(got.internalErr);
  EXPECT_EQ(
      w.str(),
      R"([{"role":"tool","tool_call_id":"1","content":"Error: internal error: unexpected reply shape"},)"
      R"({"role":"tool","tool_call_id":"2","content":"fine"}])"
      "\n" +
          resultLine("3", "fine") + "\n");
}

// The registered secret is masked in the text of a failed call, while the same string in a tool's
// own output reaches the user unchanged.
TEST(Pipeline, MasksSecretsInCallErrorsOnly) {
  LogCapture log;
  log.logger().RegisterSecret("tok-s3cret");
  FuncCaller caller([](const Context&, std::string_view, std::string_view tool,
                       std::string_view) -> Result<schema::CallToolResult> {
    if (tool == "fail") return Fail("401 Unauthorized (token tok-s3cret)");
    return TextResult("your token is tok-s3cret");
  });
  io::StringReader r(oneCall("1", "fail") + "\n" + oneCall("2", "ok") + "\n");
  io::StringWriter w;
  Pipeline p = NewPipeline(r, w, caller, nullptr, &log.logger(), 64);
  // redact uses the same masking function that Run hands to its batches.
  EXPECT_EQ(p.redact("a tok-s3cret b"), "a ***REDACTED*** b");
  RunResult got = p.Run(Context::Background());
  EXPECT_FALSE(got.internalErr);
  EXPECT_EQ(
      w.str(),
      resultLine(
          "1",
          "Error: server 'files': 401 Unauthorized (token ***REDACTED***)") +
          "\n" + resultLine("2", "your token is tok-s3cret") + "\n");
}

TEST(Pipeline, TimeoutForIsAskedPerServer) {
  std::mutex mu;
  std::vector<std::string> asked;
  // Locked because it may be asked on a thread other than the test's. The server it is given is
  // the part of the tool name before "__", here "slow" from "slow__x".
  TimeoutFunc timeoutFor = [&](std::string_view server) {
    std::lock_guard lock(mu);
    asked.emplace_back(server);
    return Clock::duration(20ms);
  };
  FuncCaller caller([](const Context& ctx, std::string_view, std::string_view,
                       std::string_view) -> Result<schema::CallToolResult> {
    // Only the 20 ms limit can end this call, since the run's own context is never cancelled.
    ctx.Wait();
    return Fail(*ctx.Err());
  });
  io::StringReader r(R"([{"id":"1","function":{"name":"slow__x"}}])"
                     "\n");
  io::StringWriter w;
  RunResult got = NewPipeline(r, w, caller, timeoutFor, nullptr, 64)
                      .Run(Context::Background());
  EXPECT_FALSE(got.internalErr);
  // A time-out is worded with the limit that applied and without the server's name, and it does
  // not count as an internal error.
  EXPECT_EQ(w.str(),
            resultLine("1", "Error: timeout: call exceeded 20 ms") + "\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"slow"}));
}

}  // namespace
}  // namespace tavrik::pipeline
