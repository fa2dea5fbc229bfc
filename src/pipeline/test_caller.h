// A Caller for tests: each call runs a function the test gives.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pipeline/caller.h"

namespace tavrik::pipeline {

// Call hands its arguments to the stored function on the calling thread and returns that
// function's result unchanged; TextResult builds a value such a function can return.
class FuncCaller : public Caller {
 public:
  using Func = std::function<Result<schema::CallToolResult>(
      const Context& ctx, std::string_view server, std::string_view tool,
      std::string_view args)>;

  explicit FuncCaller(Func fn) : fn_(std::move(fn)) {}

  Result<schema::CallToolResult> Call(const Context& ctx,
                                      std::string_view server,
                                      std::string_view tool,
                                      std::string_view args) override {
    // Counted before the function runs, so calls() already includes a call that is still running
    // or fails.
    calls_++;
    return fn_(ctx, server, tool, args);
  }

  int calls() const { return calls_; }

 private:
  Func fn_;
  // Atomic because calls may overlap; fn_ is not locked, so its function must guard what it
  // shares.
  std::atomic<int> calls_{0};
};

// A tool result of one text item.
inline schema::CallToolResult TextResult(std::string text,
                                         bool isError = false) {
  schema::CallToolResult r;
  schema::Content c;
  c.type = "text";
  c.text = std::move(text);
  r.content.push_back(std::move(c));
  // Even when true, this is a result value, not a failed Result.
  r.isError = isError;
  return r;
}

}  // namespace tavrik::pipeline
