// The one operation the pipeline needs of the connection layer.
#pragma once

#include <exception>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "schema/types.h"

namespace tavrik::pipeline {

// Runs one tool call on its server. Called from many threads at once.
//
// `ctx` carries the call's deadline and is cancelled with the run. Once it
// ends, Call returns an error as soon as it has told the server (which may
// take up to 5 seconds). An error whose text begins with "Error: " is shown
// to the user unchanged; any other is shown under the server's name, and one
// that is or wraps kDeadlineExceeded as a time-out. A tool's own failure is a
// result with isError set, not an error.
// How a started call ends: with what Call would have returned, or, in
// `fault`, an unexpected failure raised while the call ran (`result` then
// holds a placeholder error), which the per-call guard reports.
using CallDone =
    std::function<void(Result<schema::CallToolResult> result, std::exception_ptr fault)>;

class Caller {
 public:
  virtual ~Caller() = default;
  virtual Result<schema::CallToolResult> Call(const Context& ctx, std::string_view server,
                                              std::string_view tool,
                                              std::string_view args_json) = 0;
  // Call without blocking the calling thread: `done` runs exactly once, on
  // any thread (possibly this one), with its outcome. The views must stay
  // valid until then. The default runs Call on a pool task; a Caller that
  // can hand the call over without waiting does so from here.
  virtual void Start(const Context& ctx, std::string_view server, std::string_view tool,
                     std::string_view args_json, CallDone done);
};

}  // namespace tavrik::pipeline
