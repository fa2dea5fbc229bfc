#include "pipeline/batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/quote.h"
#include "base/strings.h"
#include "base/task.h"
#include "json/json.h"
#include "protocol/mapping.h"
#include "protocol/route.h"

namespace tavrik::pipeline {

namespace {

constexpr std::string_view kJSONSpace = " \t\r\n";
constexpr std::string_view kNoArguments = "{}";

const RedactFunc& identity() {
  static const RedactFunc fn = [](std::string_view text) {
    return std::string(text);
  };
  return fn;
}

// A call that passed its checks: where it goes and under which limit.
struct preparedCall {
  std::string_view server;
  std::string_view tool;
  std::string_view args;
  Clock::duration limit{};
};

// Steps 2 to 5 of a call. The first failing check gives the call's content
// instead.
std::variant<preparedCall, std::string> prepareCall(const protocol::ToolCall& call,
                                                    const TimeoutFunc& timeoutFor) {
  using protocol::RenderCallError;
  if (!call.Type.empty() && call.Type != "function") {
    return RenderCallError("invalid request",
                           StrCat("unexpected call type ", Quote(call.Type)));
  }
  auto name = protocol::SplitQualified(call.Function.Name);
  if (!name) return RenderCallError("unknown tool", call.Function.Name);
  auto argsJSON = parseArguments(call.Function.Arguments);
  if (!argsJSON) {
    return RenderCallError("invalid arguments", argsJSON.error().message());
  }
  Clock::duration limit = DefaultTimeout;
  if (timeoutFor) {
    Clock::duration configured = timeoutFor(name->server);
    if (configured > Clock::duration::zero()) limit = configured;
  }
  return preparedCall{name->server, name->tool, *argsJSON, limit};
}

// The limit is reported as configured, but the deadline must not overflow
// the clock for an absurdly large one.
Clock::time_point deadlineFor(Clock::duration limit) {
  Clock::time_point now = Clock::now();
  return now + std::min(limit, Clock::time_point::max() - now);
}

// Steps 8 and 9: the content for what Call returned.
std::string callContent(const Context& cctx,
                        Result<schema::CallToolResult> result,
                        const preparedCall& call, const RedactFunc& redact) {
  if (!result) {
    return redact(renderCallErr(cctx, result.error(), call.server, call.limit));
  }
  // A tool's output is passed on as the server sent it: not masked.
  return protocol::RenderContent(std::move(*result));
}

// The guard's content for a fault raised while a call ran.
std::string faultContent(std::exception_ptr fault, const RedactFunc& redact) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return redact(protocol::RenderCallError("internal error", e.what()));
  } catch (...) {
    return redact(
        protocol::RenderCallError("internal error", "unknown exception"));
  }
}

// Steps of one call after the guard.
protocol::ToolResult runCall(const Context& ctx, Caller& caller,
                             const protocol::ToolCall& call,
                             const TimeoutFunc& timeoutFor,
                             const RedactFunc& redact) {
  auto prepared = prepareCall(call, timeoutFor);
  if (auto* content = std::get_if<std::string>(&prepared)) {
    return protocol::NewToolResult(call.ID, std::move(*content));
  }
  const preparedCall& p = std::get<preparedCall>(prepared);
  auto [cctx, cancel] = WithDeadline(ctx, deadlineFor(p.limit));
  auto result = caller.Call(cctx, p.server, p.tool, p.args);
  return protocol::NewToolResult(
      call.ID, callContent(cctx, std::move(result), p, redact));
}

// One batch line whose calls have been started and have not all ended.
// Each call's end writes only its own result; the last one writes the line.
struct batchRun {
  struct callRun {
    preparedCall call;
    std::optional<Context> cctx;
    CancelFunc cancel;
    // Set by the first end of the call; a Caller that faults after handing
    // the call over may otherwise end it twice.
    std::atomic<bool> ended{false};
  };

  batchRun(std::vector<protocol::ToolCall> calls, const RedactFunc& mask,
           ResultSlot slot)
      : calls(std::move(calls)),
        results(this->calls.size()),
        runs(this->calls.size()),
        left(this->calls.size()),
        mask(mask),
        slot(std::move(slot)) {}

  // Stores call i's result; the last call to end fills the slot.
  void complete(size_t i, std::string content) {
    results[i] = protocol::NewToolResult(std::move(calls[i].ID), std::move(content));
    if (left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    auto line = protocol::MarshalResults(results);
    // The slot has room for this one line, so this never waits.
    (void)slot->TrySend(line ? std::move(*line)
                             : std::string(protocol::kFallbackResultsLine));
  }

  // Steps 8 and 9 and the guard, for a call that was handed to the Caller.
  void end(size_t i, Result<schema::CallToolResult> result,
           std::exception_ptr fault) {
    callRun& run = runs[i];
    if (run.ended.exchange(true, std::memory_order_acq_rel)) return;
    std::string content;
    try {
      if (fault) std::rethrow_exception(fault);
      content = callContent(*run.cctx, std::move(result), run.call, mask);
    } catch (...) {
      content = faultContent(std::current_exception(), mask);
    }
    run.cancel();
    complete(i, std::move(content));
  }

  std::vector<protocol::ToolCall> calls;
  std::vector<protocol::ToolResult> results;
  std::vector<callRun> runs;
  std::atomic<size_t> left;
  const RedactFunc& mask;
  ResultSlot slot;
};

}  // namespace

bool isPreRenderedError(std::string_view text) {
  return text.starts_with(protocol::kErrorPrefix);
}

Result<std::string_view> parseArguments(std::string_view arguments) {
  if (arguments.empty()) return kNoArguments;
  if (auto st = json::Validate(arguments); !st) return Fail(st.error());
  std::string_view trimmed = arguments;
  trimmed.remove_prefix(
      std::min(trimmed.find_first_not_of(kJSONSpace), trimmed.size()));
  // Well-formed and starting with a brace: a complete object, sent as given.
  if (trimmed.starts_with('{')) return arguments;
  trimmed.remove_suffix(trimmed.size() -
                        (trimmed.find_last_not_of(kJSONSpace) + 1));
  if (trimmed == "null") return kNoArguments;
  return Fail("arguments must be a JSON object");
}

std::string renderCallErr(const Context& cctx, const Error& callErr,
                          std::string_view server, Clock::duration limit) {
  std::optional<Error> ended = cctx.Err();
  if ((ended && Is(*ended, kDeadlineExceeded)) ||
      Is(callErr, kDeadlineExceeded)) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return protocol::RenderCallError("timeout",
                                     StrCat("call exceeded ", ms, " ms"));
  }
  const std::string& msg = callErr.message();
  if (isPreRenderedError(msg)) return msg;
  return protocol::RenderCallError(StrCat("server '", server, "'"), msg);
}

protocol::ToolResult executeOne(const Context& ctx, Caller& caller,
                                const protocol::ToolCall& call,
                                const TimeoutFunc& timeoutFor,
                                const RedactFunc& redact) {
  const RedactFunc& mask = redact ? redact : identity();
  try {
    return runCall(ctx, caller, call, timeoutFor, mask);
  } catch (...) {
    return protocol::NewToolResult(
        call.ID, faultContent(std::current_exception(), mask));
  }
}

std::vector<protocol::ToolResult> execBatch(
    const Context& ctx, Caller& caller,
    const std::vector<protocol::ToolCall>& calls, const TimeoutFunc& timeoutFor,
    const RedactFunc& redact) {
  const RedactFunc& mask = redact ? redact : identity();
  std::vector<protocol::ToolResult> results(calls.size());
  if (calls.empty()) return results;
  // A failing call cancels nothing; the group's context only ends with the
  // run's, or here, once every call has returned.
  auto group = WithCancel(ctx);
  const Context& gCtx = group.first;
  TaskGroup tasks;
  // Every call but the last on a pool task; the last one on this thread,
  // which would otherwise only wait. A one-call batch starts no task at all.
  for (size_t i = 0; i + 1 < calls.size(); i++) {
    tasks.Go([&, i] {
      results[i] = executeOne(gCtx, caller, calls[i], timeoutFor, mask);
    });
  }
  results.back() = executeOne(gCtx, caller, calls.back(), timeoutFor, mask);
  tasks.Wait();
  return results;
}

void Caller::Start(const Context& ctx, std::string_view server,
                   std::string_view tool, std::string_view args_json,
                   CallDone done) {
  GoThen<schema::CallToolResult>(
      [this, ctx, server, tool, args_json] {
        return Call(ctx, server, tool, args_json);
      },
      std::move(done));
}

void startBatch(const Context& ctx, Caller& caller,
                std::vector<protocol::ToolCall> calls,
                const TimeoutFunc& timeoutFor, const RedactFunc& redact,
                ResultSlot slot) {
  const RedactFunc& mask = redact ? redact : identity();
  if (calls.empty()) {
    (void)slot->TrySend(std::string(protocol::kFallbackResultsLine));
    return;
  }
  auto batch = std::make_shared<batchRun>(std::move(calls), mask, std::move(slot));
  // Each call's context derives from the run's directly: the batch's own
  // context would end only with the run's or after every call has ended,
  // by when each call has already released its own.
  for (size_t i = 0; i < batch->calls.size(); i++) {
    batchRun::callRun& run = batch->runs[i];
    try {
      auto prepared = prepareCall(batch->calls[i], timeoutFor);
      if (auto* content = std::get_if<std::string>(&prepared)) {
        run.ended = true;
        batch->complete(i, std::move(*content));
        continue;
      }
      run.call = std::get<preparedCall>(prepared);
      auto [cctx, cancel] = WithDeadline(ctx, deadlineFor(run.call.limit));
      run.cctx = std::move(cctx);
      run.cancel = std::move(cancel);
      caller.Start(*run.cctx, run.call.server, run.call.tool, run.call.args,
                   [batch, i](Result<schema::CallToolResult> result,
                              std::exception_ptr fault) {
                     batch->end(i, std::move(result), fault);
                   });
    } catch (...) {
      batch->end(i, Fail("internal error"), std::current_exception());
    }
  }
}

}  // namespace tavrik::pipeline
