#include "pipeline/batch.h"

#include <algorithm>
#include <exception>
#include <utility>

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

// Steps of one call after the guard; the first failing check decides the
// content.
protocol::ToolResult runCall(const Context& ctx, Caller& caller,
                             const protocol::ToolCall& call,
                             const TimeoutFunc& timeoutFor,
                             const RedactFunc& redact) {
  using protocol::NewToolResult;
  using protocol::RenderCallError;
  if (!call.Type.empty() && call.Type != "function") {
    return NewToolResult(
        call.ID,
        RenderCallError("invalid request",
                        StrCat("unexpected call type ", Quote(call.Type))));
  }
  auto name = protocol::SplitQualified(call.Function.Name);
  if (!name) {
    return NewToolResult(call.ID,
                         RenderCallError("unknown tool", call.Function.Name));
  }
  auto argsJSON = parseArguments(call.Function.Arguments);
  if (!argsJSON) {
    return NewToolResult(call.ID, RenderCallError("invalid arguments",
                                                  argsJSON.error().message()));
  }

  Clock::duration limit = DefaultTimeout;
  if (timeoutFor) {
    Clock::duration configured = timeoutFor(name->server);
    if (configured > Clock::duration::zero()) limit = configured;
  }
  // The limit is reported as configured, but the deadline must not overflow
  // the clock for an absurdly large one.
  Clock::time_point now = Clock::now();
  Clock::time_point deadline =
      now + std::min(limit, Clock::time_point::max() - now);
  auto [cctx, cancel] = WithDeadline(ctx, deadline);

  auto result = caller.Call(cctx, name->server, name->tool, *argsJSON);
  if (!result) {
    return NewToolResult(call.ID, redact(renderCallErr(cctx, result.error(),
                                                       name->server, limit)));
  }
  // A tool's output is passed on as the server sent it: not masked.
  return NewToolResult(call.ID, protocol::RenderContent(std::move(*result)));
}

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
  } catch (const std::exception& e) {
    return protocol::NewToolResult(
        call.ID, mask(protocol::RenderCallError("internal error", e.what())));
  } catch (...) {
    return protocol::NewToolResult(
        call.ID,
        mask(protocol::RenderCallError("internal error", "unknown exception")));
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

void runBatch(const Context& ctx, Caller& caller,
              const std::vector<protocol::ToolCall>& calls,
              const TimeoutFunc& timeoutFor, const RedactFunc& redact,
              const ResultSlot& slot) {
  std::vector<protocol::ToolResult> results =
      execBatch(ctx, caller, calls, timeoutFor, redact);
  auto line = protocol::MarshalResults(results);
  // The slot has room for this one line, so this never waits.
  (void)slot->TrySend(line ? std::move(*line)
                           : std::string(protocol::kFallbackResultsLine));
}

}  // namespace tavrik::pipeline
