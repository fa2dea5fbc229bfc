/*
 * Checks argument parsing, error rendering, single calls, blocking batches and started batches
 * against exact expected text, mostly from tables whose rows are named in the failure trace. Calls
 * come from makeCall and usually go to a FuncCaller, whose lambda plays the server and records
 * what it was handed in locals of the test. Where the moment or thread of a call's end matters,
 * HandOverCaller takes over Start and holds the completion callbacks until the test releases them.
 * The batch tests order their threads with condition variables and ten-second bounds, so calls
 * that fail to overlap give a failed expectation and not a hang.
 */
#include "pipeline/batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/test_caller.h"

namespace tavrik::pipeline {
namespace {

using namespace std::chrono_literals;
using protocol::ToolCall;

// Arguments default to an empty text, which parseArguments turns into "{}", so a row about names
// or types can leave them out.
ToolCall makeCall(std::string id, std::string name, std::string args = "",
                  std::string type = "function") {
  // The fields are filled by position: id, type, then the nested name and arguments. That differs
  // from the parameter order, and as all four are strings a swap would still compile.
  return ToolCall{
      std::move(id), std::move(type), {std::move(name), std::move(args)}};
}

// Waits, up to a generous bound, until `n` parties have arrived.
class Meeting {
 public:
  // `n` must equal the number of threads that will arrive; with fewer, each one waits out the full
  // bound and gets false.
  explicit Meeting(int n) : n_(n) {}
  // Returns whether all parties arrived in time. The count is never reset, so one Meeting serves
  // one round: once it is full, later arrivals pass straight through.
  bool ArriveAndWait() {
    std::unique_lock lock(mu_);
    if (++arrived_ >= n_) cv_.notify_all();
    // The condition is tested before sleeping, so the last party does not wait. With n = 4 the
    // first three sleep at counts 1, 2 and 3, and the fourth raises the count to 4, wakes them and
    // returns true.
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= n_; });
  }

 private:
  // Guards arrived_; n_ is not changed after construction.
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

// An object must come back byte for byte, outer spaces included, while null and the empty text are
// replaced by "{}".
TEST(ParseArguments, AcceptsObjectsAndNoArguments) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The spaced null row needs both trims: after the leading one the text is "null\r\n", which
  // neither starts with a brace nor equals "null" until the trailing white space goes too.
  const Case cases[] = {
      {"empty", "", "{}"},
      {"null", "null", "{}"},
      {"null with spaces", " \t null\r\n", "{}"},
      {"object", R"({"a":1})", R"({"a":1})"},
      {"object sent with its spaces", " {\"a\": [1, 2]} \n",
       " {\"a\": [1, 2]} \n"},
      {"empty object", "{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseArguments(c.in);
    // Must be an ASSERT: the next check dereferences the result, which holds no value after a
    // failure.
    ASSERT_TRUE(got) << got.error().message();
    // The returned view may point into c.in, which stays alive in the table while it is compared.
    EXPECT_EQ(*got, c.want);
  }
}

// Failures have two sources: text that is not well-formed gets the validator's description with an
// offset, and a well-formed value that is not an object gets the fixed message.
TEST(ParseArguments, RejectsOtherValuesWithTheirMessage) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Offsets count from the start of the untrimmed text. In " nullx" the word null fills offsets 1
  // to 4, so the extra data is at 5. Three spaces are not an empty text: only a zero-length one
  // becomes "{}", so they reach the validator and fail at offset 3.
  const Case cases[] = {
      {"array", "[1]", "arguments must be a JSON object"},
      {"string", R"("x")", "arguments must be a JSON object"},
      {"number", "5", "arguments must be a JSON object"},
      {"true", "true", "arguments must be a JSON object"},
      {"null with a tail", " nullx", "extra data at offset 5"},
      {"bare word", "{a}", "syntax error at offset 1"},
      {"lone brace", "{", "incomplete JSON at offset 1"},
      {"spaces only", "   ", "incomplete JSON at offset 3"},
      {"object and more", "{} {}", "extra data at offset 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseArguments(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Pins the order of the choices: time-out first, then a pre-rendered text, then the text under the
// server's name.
TEST(RenderCallErr, ChoosesTheText) {
  // A deadline already one second in the past gives an expired context without any sleeping.
  auto expired = WithDeadline(Context::Background(), Clock::now() - 1s);
  auto cancelled = WithCancel(Context::Background());
  // Cancelled before the table is used, so this context has ended, but for a reason other than its
  // deadline.
  cancelled.second();
  const Context live = Context::Background();
  struct Case {
    const char* name;
    // A reference, so the contexts are declared before the table and must outlive it.
    const Context& cctx;
    Error err;
    Clock::duration limit;
    std::string want;
  };
  // An expired context wins over whatever the error says, even a pre-rendered text. The rows with
  // a live context and kDeadlineExceeded show that the error alone is enough. The limit is cut to
  // whole milliseconds, not rounded: 1500999 us gives 1500 ms.
  const Case cases[] = {
      {"deadline passed", expired.first, Error("read: connection reset"),
       1500ms, "Error: timeout: call exceeded 1500 ms"},
      {"deadline passed, pre-rendered error", expired.first,
       Error("Error: unknown tool: a__b"), 60s,
       "Error: timeout: call exceeded 60000 ms"},
      {"error wraps deadline", live, Error::Wrap(kDeadlineExceeded, "send"),
       1500ms, "Error: timeout: call exceeded 1500 ms"},
      {"fraction of a ms dropped", live, Error(kDeadlineExceeded), 1500999us,
       "Error: timeout: call exceeded 1500 ms"},
      {"pre-rendered passed unchanged", live,
       Error("Error: unknown tool: ghost__x"), 60s,
       "Error: unknown tool: ghost__x"},
      {"plain error under the server", live, Error("connection refused"), 60s,
       "Error: server 'files': connection refused"},
      {"lower-case error is not pre-rendered", live, Error("error: x"), 60s,
       "Error: server 'files': error: x"},
      {"cancelled, not timed out", cancelled.first, Error(kCanceled), 60s,
       "Error: server 'files': context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderCallErr(c.cctx, c.err, "files", c.limit), c.want);
  }
}

// Covers each way a call can end, and that a call refused by the checks never reaches the Caller.
TEST(ExecuteOne, ChecksTheCallBeforeCallingAndRendersTheOutcome) {
  struct Case {
    const char* name;
    ToolCall call;
    // What the caller returns; its text "throw" makes it throw instead.
    std::function<Result<schema::CallToolResult>()> answer;
    // Whether the Caller must have been reached, compared below as a count of 1 or 0.
    bool called;
    std::string want;
  };
  // Also used by the rows that must be refused, so a skipped check would show up as "done" in the
  // content as well as in the call count.
  auto ok = [] { return Result<schema::CallToolResult>(TextResult("done")); };
  // Rows with two mistakes fix the order of the checks. Type "x" with the name "nosep" reports the
  // type, and "nosep" with "[1]" reports the name. The tool error row differs from the call error
  // row: the call itself succeeded, so the text carries no server name.
  const Case cases[] = {
      {"type function", makeCall("1", "files__read", "{}"), ok, true, "done"},
      {"type empty", makeCall("1", "files__read", "{}", ""), ok, true, "done"},
      {"type capitalised", makeCall("1", "files__read", "{}", "Function"), ok,
       false, R"(Error: invalid request: unexpected call type "Function")"},
      {"type quoted with escapes", makeCall("1", "files__read", "{}", "a\"\n"),
       ok, false, R"(Error: invalid request: unexpected call type "a\"\n")"},
      {"bad type before bad name", makeCall("1", "nosep", "{}", "x"), ok, false,
       R"(Error: invalid request: unexpected call type "x")"},
      {"no separator", makeCall("1", "files"), ok, false,
       "Error: unknown tool: files"},
      {"empty name", makeCall("1", ""), ok, false, "Error: unknown tool: "},
      {"bad name before bad arguments", makeCall("1", "nosep", "[1]"), ok,
       false, "Error: unknown tool: nosep"},
      {"array arguments", makeCall("1", "files__list", "[1]"), ok, false,
       "Error: invalid arguments: arguments must be a JSON object"},
      {"malformed arguments", makeCall("1", "files__list", "{"), ok, false,
       "Error: invalid arguments: incomplete JSON at offset 1"},
      {"call error", makeCall("1", "files__read"),
       [] {
         return Result<schema::CallToolResult>(Fail("connection refused"));
       },
       true, "Error: server 'files': connection refused"},
      {"pre-rendered call error", makeCall("1", "ghost__x"),
       [] {
         return Result<schema::CallToolResult>(
             Fail("Error: unknown tool: ghost__x"));
       },
       true, "Error: unknown tool: ghost__x"},
      {"tool error", makeCall("1", "files__read"),
       [] {
         return Result<schema::CallToolResult>(
             TextResult("no such file", true));
       },
       true, "Error: no such file"},
      {"std exception", makeCall("1", "files__read"),
       []() -> Result<schema::CallToolResult> {
         throw std::runtime_error("boom");
       },
       true, "Error: internal error: boom"},
      {"other exception", makeCall("1", "files__read"),
       []() -> Result<schema::CallToolResult> { throw 42; }, true,
       "Error: internal error: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FuncCaller caller([&](const Context&, std::string_view, std::string_view,
                          std::string_view) { return c.answer(); });
    // The two nulls become empty functions: the default limit applies and texts pass through
    // unmasked.
    protocol::ToolResult got =
        executeOne(Context::Background(), caller, c.call, nullptr, nullptr);
    EXPECT_EQ(got.Role, "tool");
    EXPECT_EQ(got.ToolCallID, "1");
    EXPECT_EQ(got.Content, c.want);
    EXPECT_EQ(caller.calls(), c.called ? 1 : 0);
  }
}

TEST(ExecuteOne, SendsServerToolAndArguments) {
  struct Case {
    std::string name;
    std::string args;
    std::string server, tool, sent;
  };
  // The name is split at its first double underscore, so "a__b__c" is the tool "b__c" on server
  // "a". The last row also shows that an object's outer spaces are sent on.
  const Case cases[] = {
      {"files__read", "", "files", "read", "{}"},
      {"files__read", " null ", "files", "read", "{}"},
      {"a__b__c", " {\"x\":1} ", "a", "b__c", " {\"x\":1} "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + c.args);
    std::string server, tool, sent;
    FuncCaller caller(
        [&](const Context&, std::string_view s, std::string_view t,
            std::string_view a) -> Result<schema::CallToolResult> {
          // Copies the views into the test's own strings, so the values can be compared after the
          // call has returned.
          server = s, tool = t, sent = a;
          return TextResult("ok");
        });
    EXPECT_EQ(executeOne(Context::Background(), caller,
                         makeCall("1", c.name, c.args), nullptr, nullptr)
                  .Content,
              "ok");
    EXPECT_EQ(server, c.server);
    EXPECT_EQ(tool, c.tool);
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(ExecuteOne, DeadlineFollowsTheServersLimit) {
  struct Case {
    const char* name;
    TimeoutFunc timeoutFor;
    Clock::duration want;
  };
  // The configured row answers 1500 ms only for "files" and 9 s for anything else, so passing the
  // full name "files__read" to the function would be noticed.
  const Case cases[] = {
      {"no limits known", nullptr, 60s},
      {"zero means default",
       [](std::string_view) { return Clock::duration::zero(); }, 60s},
      {"negative means default",
       [](std::string_view) { return Clock::duration(-5s); }, 60s},
      {"configured",
       [](std::string_view s) { return s == "files" ? 1500ms : 9s; }, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Clock::time_point> deadline;
    FuncCaller caller([&](const Context& ctx, std::string_view,
                          std::string_view,
                          std::string_view) -> Result<schema::CallToolResult> {
      deadline = ctx.Deadline();
      return TextResult("ok");
    });
    // The deadline is the limit added to a clock reading taken inside executeOne. Readings before
    // and after the call therefore bracket it, and no tolerance has to be guessed.
    Clock::time_point before = Clock::now();
    (void)executeOne(Context::Background(), caller,
                     makeCall("1", "files__read"), c.timeoutFor, nullptr);
    Clock::time_point after = Clock::now();
    ASSERT_TRUE(deadline);
    EXPECT_GE(*deadline, before + c.want);
    EXPECT_LE(*deadline, after + c.want);
  }
}

TEST(ExecuteOne, TimesOutWithTheLimitInTheText) {
  FuncCaller caller([](const Context& ctx, std::string_view, std::string_view,
                       std::string_view) -> Result<schema::CallToolResult> {
    // Blocks until the context ends, which here happens when the 30 ms limit runs out.
    ctx.Wait();
    // The wrapping text is expected to vanish: the result names only the limit.
    return Fail(Error::Wrap(*ctx.Err(), "calling \"read\""));
  });
  TimeoutFunc limit = [](std::string_view) { return Clock::duration(30ms); };
  protocol::ToolResult got =
      executeOne(Context::Background(), caller, makeCall("t", "files__read"),
                 limit, nullptr);
  EXPECT_EQ(got.Content, "Error: timeout: call exceeded 30 ms");
}

TEST(ExecuteOne, MasksFailuresButNotToolOutput) {
  RedactFunc redact = [](std::string_view text) {
    std::string out(text);
    // Replaces every occurrence. The loop ends because the replacement does not contain the
    // searched text, and 6 is that text's length.
    for (size_t at; (at = out.find("s3cret")) != std::string::npos;) {
      out.replace(at, 6, "***");
    }
    return out;
  };
  struct Case {
    const char* name;
    std::function<Result<schema::CallToolResult>()> answer;
    std::string want;
  };
  // The source of a text decides, not its look: the last row starts with "Error: " like the
  // failures, but it comes from a result the tool returned and so stays unmasked.
  const Case cases[] = {
      {"call error",
       [] {
         return Result<schema::CallToolResult>(Fail("401 for token s3cret"));
       },
       "Error: server 'files': 401 for token ***"},
      {"pre-rendered call error",
       [] { return Result<schema::CallToolResult>(Fail("Error: bad s3cret")); },
       "Error: bad ***"},
      {"fault",
       []() -> Result<schema::CallToolResult> {
         throw std::runtime_error("s3cret");
       },
       "Error: internal error: ***"},
      {"tool output",
       [] { return Result<schema::CallToolResult>(TextResult("s3cret")); },
       "s3cret"},
      {"tool error output",
       [] {
         return Result<schema::CallToolResult>(TextResult("s3cret", true));
       },
       "Error: s3cret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FuncCaller caller([&](const Context&, std::string_view, std::string_view,
                          std::string_view) { return c.answer(); });
    EXPECT_EQ(executeOne(Context::Background(), caller,
                         makeCall("1", "files__read"), nullptr, redact)
                  .Content,
              c.want);
  }
  // The caller's own input is not masked: it never held a configured secret.
  FuncCaller unused(
      [](const Context&, std::string_view, std::string_view, std::string_view) {
        return Result<schema::CallToolResult>(TextResult(""));
      });
  // The name has no separator, so prepareCall refuses it and runCall returns that content without
  // passing it through the redact function.
  EXPECT_EQ(executeOne(Context::Background(), unused, makeCall("1", "s3cret"),
                       nullptr, redact)
                .Content,
            "Error: unknown tool: s3cret");
}

TEST(ExecBatch, RunsCallsTogetherAndKeepsTheirOrder) {
  // Every call waits for all the others to have started, which only
  // finishes if they run at the same time; the first call returns last.
  constexpr int kCalls = 4;
  // execBatch puts three of the four calls on pool tasks and runs the last on its own thread, so
  // all four have to be in progress for this to fill.
  Meeting allStarted(kCalls);
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  FuncCaller caller([&](const Context&, std::string_view, std::string_view tool,
                        std::string_view) -> Result<schema::CallToolResult> {
    // Done before taking `mu`: a call that held the lock while waiting here would keep the others
    // from finishing.
    if (!allStarted.ArriveAndWait()) return Fail("calls did not run together");
    std::unique_lock lock(mu);
    // Holds the first call back until the other three have counted themselves, so its result is
    // stored last and must still be at index 0.
    if (tool == "t0") {
      cv.wait_for(lock, 10s, [&] { return finished == kCalls - 1; });
    }
    finished++;
    cv.notify_all();
    return TextResult(std::string(tool));
  });
  std::vector<ToolCall> calls;
  for (int i = 0; i < kCalls; i++) {
    // All calls share one id, so results can be told apart only by position and content.
    calls.push_back(makeCall("same", "s__t" + std::to_string(i)));
  }
  std::vector<protocol::ToolResult> got =
      execBatch(Context::Background(), caller, calls, nullptr, nullptr);
  ASSERT_EQ(got.size(), size_t{kCalls});
  for (int i = 0; i < kCalls; i++) {
    EXPECT_EQ(got[i].ToolCallID, "same");
    EXPECT_EQ(got[i].Content, "t" + std::to_string(i));
  }
}

TEST(ExecBatch, FailingCallCancelsNoSibling) {
  // The second call fails at once; the first only returns after that and
  // must still find its context alive.
  std::mutex mu;
  std::condition_variable cv;
  bool failedDone = false;
  FuncCaller caller([&](const Context& ctx, std::string_view,
                        std::string_view tool,
                        std::string_view) -> Result<schema::CallToolResult> {
    std::unique_lock lock(mu);
    if (tool == "fail") {
      failedDone = true;
      cv.notify_all();
      return Fail("broken");
    }
    // Works in either order: if the failing call ran first, the flag is already set and the wait
    // returns at once.
    cv.wait_for(lock, 10s, [&] { return failedDone; });
    return TextResult(ctx.Done() ? "cancelled" : "alive");
  });
  // The third name has no separator, so that call fails in the checks without reaching the Caller;
  // it must not disturb the first one either.
  auto got = execBatch(Context::Background(), caller,
                       {makeCall("a", "s__wait"), makeCall("b", "s__fail"),
                        makeCall("c", "bad")},
                       nullptr, nullptr);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Content, "alive");
  EXPECT_EQ(got[1].Content, "Error: server 's': broken");
  EXPECT_EQ(got[2].Content, "Error: unknown tool: bad");
}

// With one call the loop that starts tasks has no rounds, and the call runs directly on the
// calling thread.
TEST(ExecBatch, OneCallRunsOnTheBatchThreadAndItsContextEndsAfter) {
  std::thread::id ranOn;
  std::optional<Context> seen;
  FuncCaller caller([&](const Context& ctx, std::string_view, std::string_view,
                        std::string_view) -> Result<schema::CallToolResult> {
    ranOn = std::this_thread::get_id();
    // Keeps a copy of the context so that its state can be read after execBatch has returned.
    seen = ctx;
    return TextResult("ok");
  });
  auto got = execBatch(Context::Background(), caller, {makeCall("a", "s__t")},
                       nullptr, nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Content, "ok");
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->Done());
}

// An empty batch has to return early, since execBatch otherwise takes the last element of the
// calls and of the results.
TEST(ExecBatch, NoCallsNoResults) {
  FuncCaller caller(
      [](const Context&, std::string_view, std::string_view, std::string_view) {
        return Result<schema::CallToolResult>(TextResult(""));
      });
  EXPECT_TRUE(
      execBatch(Context::Background(), caller, {}, nullptr, nullptr).empty());
  EXPECT_EQ(caller.calls(), 0);
}

// executeOne turns the exception into content inside the task that ran the call, so it never
// leaves that task and the siblings store their results as usual.
TEST(ExecBatch, FaultInOneCallLeavesTheOthers) {
  FuncCaller caller([](const Context&, std::string_view, std::string_view tool,
                       std::string_view) -> Result<schema::CallToolResult> {
    if (tool == "bad") throw std::logic_error("vector index out of range");
    return TextResult("fine");
  });
  auto got = execBatch(
      Context::Background(), caller,
      {makeCall("1", "s__ok"), makeCall("2", "s__bad"), makeCall("3", "s__ok")},
      nullptr, nullptr);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Content, "fine");
  EXPECT_EQ(got[1].Content, "Error: internal error: vector index out of range");
  EXPECT_EQ(got[2].Content, "fine");
}

// A Caller that hands every call over and ends them when the test says, in
// any order, from a thread of its own: as a session's reader does.
class HandOverCaller : public Caller {
 public:
  // startBatch goes through Start, which is overridden below, so this answer would only appear if
  // a test took the blocking path.
  Result<schema::CallToolResult> Call(const Context&, std::string_view,
                                      std::string_view,
                                      std::string_view) override {
    return Fail("not used");
  }
  // The tool name selects the behaviour: throw before taking the call over, report a fault, end
  // the call and then throw, or keep it pending.
  void Start(const Context& ctx, std::string_view, std::string_view tool,
             std::string_view, CallDone done) override {
    // `done` has not been called here, so the catch in startBatch has to end the call.
    if (tool == "throw") throw std::runtime_error("start broke");
    if (tool == "fault") {
      // The failed result is only a filler: when a fault is given, it is rethrown before the
      // result is looked at.
      done(Fail("internal error"),
           std::make_exception_ptr(std::logic_error("decoding broke")));
      return;
    }
    if (tool == "twice") {
      // The call ends here with "first". The throw that follows makes startBatch end it again, and
      // the call's `ended` flag must drop that second end.
      done(TextResult("first"), nullptr);
      throw std::runtime_error("after handing over");
    }
    std::lock_guard lock(mu_);
    // The stored callback shares ownership of the batch, which keeps the batch alive after
    // startBatch has returned.
    pending_.push_back({ctx, std::string(tool), std::move(done)});
  }
  // Ends the pending calls, last started first, on another thread; returns
  // the contexts they were given.
  std::vector<Context> EndAllInReverse() {
    std::vector<pending> calls;
    {
      std::lock_guard lock(mu_);
      // Takes the list out under the lock and runs the callbacks without it. A second call finds
      // nothing pending, so no callback is run twice.
      calls.swap(pending_);
    }
    std::vector<Context> seen;
    std::thread([&] {
      for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        seen.push_back(it->ctx);
        it->done(TextResult("ran " + it->tool), nullptr);
      }
    }).join();
    // The thread has been joined by now, so `seen` is complete and the effects of the callbacks
    // are visible to the test.
    return seen;
  }

 private:
  struct pending {
    Context ctx;
    std::string tool;
    // Has to be called for the batch to finish: a call that never ends keeps the batch's count
    // above zero and the slot empty.
    CallDone done;
  };
  // Guards pending_, which holds the calls in the order they were started.
  std::mutex mu_;
  std::vector<pending> pending_;
};

TEST(StartBatch, CallsEndInAnyOrderOnAnyThreadTheLineKeepsCallOrder) {
  HandOverCaller caller;
  ResultSlot slot = NewResultSlot();
  // The count of open calls starts at 3 and the refused call brings it to 2. The two pending ones
  // take it to 0 later, and only that last step writes the line.
  startBatch(Context::Background(), caller,
             {makeCall("1", "s__a"), makeCall("2", "bad"), makeCall("3", "s__b")},
             nullptr, nullptr, slot);
  // The check of call 2 failed at once; the line waits for the others.
  EXPECT_FALSE(slot->TryRecv().has_value());
  std::vector<Context> contexts = caller.EndAllInReverse();
  EXPECT_EQ(slot->TryRecv(),
            R"([{"role":"tool","tool_call_id":"1","content":"ran a"},)"
            R"({"role":"tool","tool_call_id":"2","content":"Error: unknown tool: bad"},)"
            R"({"role":"tool","tool_call_id":"3","content":"ran b"}])");
  // Each call's context was released on its way out.
  ASSERT_EQ(contexts.size(), 2u);
  for (const Context& ctx : contexts) EXPECT_TRUE(ctx.Done());
}

// The redact function adds a prefix, which shows which texts went through it: the two faults do,
// the two tool outputs do not.
TEST(StartBatch, FaultsAnywhereInACallAreThatCallsInternalError) {
  HandOverCaller caller;
  ResultSlot slot = NewResultSlot();
  startBatch(Context::Background(), caller,
             {makeCall("1", "s__throw"), makeCall("2", "s__fault"),
              makeCall("3", "s__twice"), makeCall("4", "s__ok")},
             nullptr,
             [](std::string_view text) { return "masked " + std::string(text); },
             slot);
  // Only the fourth call is still pending; the other three ended inside startBatch, so this end
  // fills the slot.
  caller.EndAllInReverse();
  EXPECT_EQ(
      slot->TryRecv(),
      R"([{"role":"tool","tool_call_id":"1","content":"masked Error: internal error: start broke"},)"
      R"({"role":"tool","tool_call_id":"2","content":"masked Error: internal error: decoding broke"},)"
      R"({"role":"tool","tool_call_id":"3","content":"first"},)"
      R"({"role":"tool","tool_call_id":"4","content":"ran ok"}])");
}

TEST(StartBatch, DefaultStartRunsCallOnATaskAndAnEmptyBatchIsAnEmptyLine) {
  std::thread::id ranOn;
  FuncCaller caller([&](const Context& ctx, std::string_view,
                        std::string_view tool,
                        std::string_view args) -> Result<schema::CallToolResult> {
    ranOn = std::this_thread::get_id();
    // A failure here would end up in the line's content and break the comparison below.
    if (!ctx.Deadline()) return Fail("no deadline");
    return TextResult(std::string(tool) + " " + std::string(args));
  });
  ResultSlot slot = NewResultSlot();
  startBatch(Context::Background(), caller, {makeCall("a", "s__t", "null")},
             nullptr, nullptr, slot);
  std::optional<std::string> line;
  // startBatch returns before the call is done, so this polls for up to 1000 times 10 ms, about
  // ten seconds, and leaves at the first line.
  for (int i = 0; i < 1000 && !line; i++) {
    line = slot->TryRecv();
    if (!line) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(line, R"([{"role":"tool","tool_call_id":"a","content":"t {}"}])");
  // Safe to read now: the call set it before its result could complete the line that was just
  // received.
  EXPECT_NE(ranOn, std::this_thread::get_id());

  ResultSlot empty = NewResultSlot();
  startBatch(Context::Background(), caller, {}, nullptr, nullptr, empty);
  // One try is enough, as the slot of an empty batch is filled before startBatch returns.
  EXPECT_EQ(empty->TryRecv(), "[]");
  // The single call is the one from the first batch; the empty one added none.
  EXPECT_EQ(caller.calls(), 1);
}

}  // namespace
}  // namespace tavrik::pipeline
