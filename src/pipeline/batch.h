// Running the calls of one batch line.
//
// Every call of a batch runs at once and gets exactly one result: whatever
// goes wrong, from a malformed call to a server that does not answer in time,
// becomes an "Error: " text in that call's content, and no call's failure
// touches another.
//
// Thread-safe: everything here may run on many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pipeline/caller.h"
#include "pipeline/writer.h"
#include "protocol/input.h"
#include "protocol/output.h"

namespace tavrik::pipeline {

// A call's time limit when no other is known.
inline constexpr Clock::duration DefaultTimeout = std::chrono::seconds(60);

// A server's call time limit; zero or less means DefaultTimeout.
using TimeoutFunc = std::function<Clock::duration(std::string_view server)>;
// Masks registered secrets in a text.
using RedactFunc = std::function<std::string(std::string_view)>;

// Starts every call of one batch line through Caller::Start and returns
// without waiting for them; whichever thread ends the last call puts the
// batch line into `slot`. The checks of each call run here, on the calling
// thread. Nothing is logged. `timeoutFor` is used before this returns;
// `redact` (may be empty) must stay valid until the slot is filled.
void startBatch(const Context& ctx, Caller& caller,
                std::vector<protocol::ToolCall> calls,
                const TimeoutFunc& timeoutFor, const RedactFunc& redact,
                ResultSlot slot);

// One result per call, in call order, once every call has returned. The
// calls share a context that ends with `ctx` or when the last call is done.
// `timeoutFor` and `redact` may be empty.
std::vector<protocol::ToolResult> execBatch(
    const Context& ctx, Caller& caller,
    const std::vector<protocol::ToolCall>& calls, const TimeoutFunc& timeoutFor,
    const RedactFunc& redact);

// The result of one call; never fails. The only place in the program where
// exceptions are caught: a fault raised anywhere in the call becomes its
// "Error: internal error: ..." content.
protocol::ToolResult executeOne(const Context& ctx, Caller& caller,
                                const protocol::ToolCall& call,
                                const TimeoutFunc& timeoutFor,
                                const RedactFunc& redact);

// The arguments to send for an `arguments` text: "{}" for an empty text or
// JSON null, the text itself (surrounding white space included) for an
// object. Fails with the reader's description for a text that is not
// well-formed JSON, and with "arguments must be a JSON object" for any other
// value. The view refers to `arguments` or to static storage.
Result<std::string_view> parseArguments(std::string_view arguments);

// The content for a call whose Call failed: a time-out when `cctx` passed its
// deadline or `callErr` is or wraps kDeadlineExceeded, `callErr`'s text as it
// is when it is already an "Error: " text, else the text under the server's
// name.
std::string renderCallErr(const Context& cctx, const Error& callErr,
                          std::string_view server, Clock::duration limit);

// Whether `text` is a finished "Error: " text.
bool isPreRenderedError(std::string_view text);

}  // namespace tavrik::pipeline
