// The Manager: the program's one door to the MCP servers.
//
// It holds at most one open session per configured server, opened lazily by
// the first call or listing that needs it. Those that need a server before
// its session is open wait in one queue per server, in the order they came,
// and one connect task per server serves them: it connects under the first
// waiter's context, and once the session is open hands it to every waiter in
// queue order, so calls made while a server starts reach it in input order.
// A waiter costs memory, never a thread. The session is opened on a
// background task whose outcome travels through a one-slot queue: a waiter
// whose deadline passes gives up without leaking the connection, which is
// then closed in the background, and the next waiter tries again.
//
// Failure scenarios, and what each leaves behind:
//  - the caller's context ends while it waits its turn: the context's error,
//    nothing started;
//  - the context ends while connecting: "connect: <context error>"; the attempt
//    is abandoned, finishes in the background, and any session it produced is
//    closed within 2 seconds; CloseAll waits for it;
//  - connecting fails: "connect: <cause>"; nothing is stored and the next
//    waiter tries again;
//  - CloseAll runs while an attempt connects: the attempt's session is closed
//    at once and every waiter gets "connection manager is closed";
//  - an open session fails later (the child exits): it stays in place and
//    every later call gets the session's "connection closed" error; no restart.
//
// Thread-safe. mu_ guards only map and queue operations; it is never held while
// connecting, calling, closing or handing a waiter its outcome.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "config/config.h"
#include "logging/logger.h"
#include "mcp/session.h"
#include "schema/types.h"

namespace tavrik::mcpconn {

extern const Sentinel errUnknownServer;  // "unknown server"
extern const Sentinel errManagerClosed;  // "connection manager is closed"

// Fired (closed) once; waiters see kChannelClosed.
using Signal = Channel<std::monostate>;

class serverConn;

class Manager {
 public:
  // Opens nothing. `cfg` and `logger` must outlive the Manager, and so must
  // `loop`, on which stdio servers are read when it is given; someone must
  // run it for as long as a server is open.
  Manager(const config::Config& cfg, logging::Logger* logger, bool tlsSkipVerify,
          Loop* loop = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs tool `tool` on server `server`. A server that is not configured gives
  // the finished text "Error: unknown tool: <server>__<tool>".
  Result<schema::CallToolResult> Call(const Context& ctx, std::string_view server,
                                      std::string_view tool, std::string_view argsJSON);
  // Call without blocking the calling thread: on a server whose session is
  // open the request leaves from here (mcp::Session::CallToolAsync);
  // otherwise the call waits in the server's queue and leaves, in its turn,
  // once the session is open. `done` runs exactly once, on any thread, with
  // what Call would have returned; the views must stay valid until then.
  void CallAsync(const Context& ctx, std::string_view server, std::string_view tool,
                 std::string_view argsJSON, mcp::CallToolDone done);
  // Every tool of the server, all pages, in the server's order. A null entry
  // in a page stays as nullopt, so positions keep counting every entry.
  Result<std::vector<std::optional<schema::Tool>>> ListTools(const Context& ctx,
                                                             std::string_view server);
  // The same, a page at a time as the pages arrive: `onPage` gets each
  // page's tools and the position of its first in the whole listing, on this
  // thread, while the server works on the next page. Ends at the first
  // failure, the listing's or the one `onPage` returns.
  using ToolsPageFunc =
      std::function<Status(std::vector<std::optional<schema::Tool>> tools, size_t first)>;
  Status ListTools(const Context& ctx, std::string_view server, const ToolsPageFunc& onPage);
  // The initialize result of the server's open session; never connects.
  std::optional<schema::InitializeResult> ServerInfo(std::string_view server);
  // Stops opening sessions, closes every open one in parallel, then waits for
  // abandoned attempts; each wait gives up when `ctx` ends. Failures are
  // diagnostic lines only. With `idleLoop`, the manager's loop, which no
  // thread runs, is run while the servers close: by this thread while it
  // waits for a lone server's close, otherwise (and after a close that ran
  // out of time) by a thread of its own.
  void CloseAll(const Context& ctx, Loop* idleLoop = nullptr);

 private:
  using connDone = std::function<void(Result<std::shared_ptr<serverConn>>)>;
  struct connWaiter;
  struct pendingServer {
    std::deque<std::shared_ptr<connWaiter>> waiters;
    std::shared_ptr<Signal> served;  // Fired once the queue is served.
    // Once open and while its queue is served, before it is published.
    std::shared_ptr<serverConn> conn;
  };

  Result<std::shared_ptr<serverConn>> getConn(const Context& ctx, const std::string& server);
  // Hands `then` the server's session, at once when it is open, otherwise
  // once connected in its turn; or the failure, at the latest when `ctx`
  // ends. `then` runs exactly once, on any thread, and must not block.
  void waitConn(const Context& ctx, const std::string& server, connDone then);
  // Serves the queue of `server` until it is empty: fails the waiters whose
  // context has ended and starts connecting for the first one still waiting,
  // whose attempt serves the queue on when it ends. Never blocks.
  void serveQueue(const std::string& server);
  // Hands the open session `conn` to the queue's waiters, `w` (the one whose
  // attempt opened it) first, and then publishes it.
  void serveConnected(const std::string& server, const std::shared_ptr<connWaiter>& w,
                      const std::shared_ptr<serverConn>& conn);

  const config::Config& cfg_;
  logging::Logger* logger_;
  const bool tlsSkipVerify_;
  Loop* const loop_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<serverConn>, std::less<>> conns_;  // Guarded by mu_.
  std::map<std::string, pendingServer, std::less<>> pending_;  // Guarded by mu_.
  bool closed_ = false;                                      // Guarded by mu_.
  // Abandoned attempts and running connect tasks, which CloseAll waits for.
  std::vector<std::shared_ptr<Signal>> abandoned_;  // Guarded by mu_.
};

}  // namespace tavrik::mcpconn
