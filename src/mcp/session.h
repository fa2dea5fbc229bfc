// An MCP client session (JSON-RPC 2.0) over any Transport.
//
// Open() starts the transport and performs the handshake; afterwards the
// session lives until Close(), whatever context opened it. Any number of
// threads may call CallTool and ListTools at once: requests are matched to
// responses by id, writes are serialised, and incoming messages, the server's
// own requests among them, are taken on the event loop when the transport
// reads on one, and otherwise by a reader thread owned by the session.
//
// Thread-safe.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "mcp/transport.h"
#include "schema/decode.h"
#include "schema/types.h"

namespace tavrik::mcp {

extern const Sentinel kConnectionClosed;  // "connection closed"

// The revision offered, and the ones accepted from a server, in order.
inline constexpr std::string_view kProtocolVersion = "2025-11-25";

// How a tools/call that nobody waits for ends: with what CallTool would have
// returned, or, in `fault`, an unexpected failure raised while producing it
// (`result` then holds a placeholder error).
using CallToolDone =
    std::function<void(Result<schema::CallToolResult> result, std::exception_ptr fault)>;

class Session {
 public:
  // Starts `transport`, sends initialize (with `client` as clientInfo) and
  // notifications/initialized. `ctx` bounds the opening only. On failure the
  // transport is closed and the error returned: the transport's start error,
  // "calling \"initialize\": ...", or "unsupported protocol version: %q".
  // The session's warnings and reports of protocol faults go to `logger`
  // (masked), never straight to standard error; it may be null.
  static Result<std::shared_ptr<Session>> Open(const Context& ctx,
                                               std::unique_ptr<Transport> transport,
                                               const schema::Implementation& client,
                                               logging::Logger* logger);

  virtual ~Session() = default;

  // tools/call with `args_json` (a JSON object text, or empty for {}) sent as
  // the arguments value. Errors: "calling \"tools/call\": <server message>",
  // "connection closed: calling \"tools/call\": client is closing: <cause>",
  // or the context's own error once it ends (after notifications/cancelled).
  virtual Result<schema::CallToolResult> CallTool(const Context& ctx, std::string_view name,
                                                  std::string_view args_json) = 0;
  // CallTool without blocking the calling thread: the request leaves at once
  // when the transport can take it without waiting, otherwise from a task of
  // its own, and `done` runs exactly once, on whichever thread ends the
  // request (the reader's, for a reply; possibly this one), with what
  // CallTool would have returned. When `ctx` ends first, the cancellation
  // notice is sent from a task and `done` then gets the context's error.
  virtual void CallToolAsync(const Context& ctx, std::string_view name,
                             std::string_view args_json, CallToolDone done) = 0;
  // One tools/list page; `cursor` empty for the first.
  virtual Result<schema::ToolsPage> ListTools(const Context& ctx, std::string_view cursor) = 0;
  // Every tools/list page, in order, handed to `onPage` on the calling
  // thread. Ends at the last page, at the first failure (what ListTools
  // would have returned for that page) or at the first failure `onPage`
  // returns. The default asks for each page once the one before is handled.
  virtual Status ListAllTools(const Context& ctx,
                              const std::function<Status(schema::ToolsPage)>& onPage);
  // The server's answer to initialize, stored at the handshake.
  virtual const schema::InitializeResult& InitializeResult() const = 0;
  // Closes the transport and stops the reader; blocks until done. Returns
  // the transport's close error (stdio: "exit status 3", "unresponsive
  // subprocess", ...).
  virtual Status Close() = 0;
};

}  // namespace tavrik::mcp
