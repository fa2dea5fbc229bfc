#include "mcpconn/manager.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/vectors.h"
#include "mcpconn/server.h"
#include "protocol/output.h"
#include "protocol/route.h"

namespace tavrik::mcpconn {

const Sentinel errUnknownServer{"unknown server"};
const Sentinel errManagerClosed{"connection manager is closed"};

Manager::Manager(const config::Config& cfg, logging::Logger* logger, bool tlsSkipVerify,
                 Loop* loop)
    : cfg_(cfg), logger_(logger), tlsSkipVerify_(tlsSkipVerify), loop_(loop) {}

Manager::~Manager() = default;

// One call or listing waiting for its server's session. `state` decides who
// hands it its outcome: the connect task, or its context's end while it still
// waits its turn (never while its own attempt connects: that attempt returns
// at the context's end with the error "connect: ..." says).
struct Manager::connWaiter {
  enum : int { kWaiting, kConnecting, kFinished };

  connWaiter(const Context& ctx, connDone then) : ctx(ctx), then(std::move(then)) {}
  bool take(int from) {
    int expected = from;
    return state.compare_exchange_strong(expected, kFinished);
  }

  Context ctx;
  connDone then;
  std::atomic<int> state{kWaiting};
  // Last, so that it unregisters (waiting for a running callback) before the
  // rest goes.
  DoneCallback expiry;
};

void Manager::waitConn(const Context& ctx, const std::string& server, connDone then) {
  auto w = std::make_shared<connWaiter>(ctx, std::move(then));
  std::shared_ptr<serverConn> conn;
  std::optional<Error> failed;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(server); it != conns_.end()) {
      conn = it->second;
    } else if (closed_) {
      failed = Error(errManagerClosed);
    } else if (!cfg_.MCPServers.contains(server)) {
      failed = Error(errUnknownServer);
    } else {
      auto& p = pending_[server];
      p.waiters.push_back(w);
      if (p.served == nullptr) {
        p.served = std::make_shared<Signal>(1);
        abandoned_.push_back(p.served);
        start = true;
      }
    }
  }
  if (conn != nullptr) return w->then(std::move(conn));
  if (failed) return w->then(Fail(std::move(*failed)));
  // Registered after the waiter is queued, so a context that has already
  // ended is seen here, at once.
  w->expiry = ctx.OnDone([w = w.get()] {
    if (w->take(connWaiter::kWaiting)) w->then(Fail(*w->ctx.Err()));
  });
  // Serving the queue never blocks: the connecting happens on a task.
  if (start) serveQueue(server);
}

void Manager::serveQueue(const std::string& server) {
  for (;;) {
    std::shared_ptr<connWaiter> w;
    std::deque<std::shared_ptr<connWaiter>> rest;
    std::shared_ptr<Signal> served;
    bool closed;
    {
      std::lock_guard lock(mu_);
      auto& p = pending_[server];
      closed = closed_;
      // Waiters whose context ended are done with; the first one still
      // waiting connects.
      while (!p.waiters.empty() && !closed) {
        auto& front = p.waiters.front();
        if (front->state.load() == connWaiter::kWaiting) {
          int expected = connWaiter::kWaiting;
          if (front->state.compare_exchange_strong(expected, connWaiter::kConnecting)) {
            w = front;
            break;
          }
        }
        rest.push_back(std::move(front));
        p.waiters.pop_front();
      }
      if (w == nullptr) {
        for (auto& left : p.waiters) rest.push_back(std::move(left));
        served = std::move(p.served);
        pending_.erase(server);
      }
    }
    if (w == nullptr) {
      // Freed outside mu_: a waiter's destruction may wait for its expiry
      // callback.
      for (auto& r : rest) {
        if (r->take(connWaiter::kWaiting)) r->then(Fail(errManagerClosed));
      }
      served->Close();
      return;
    }
    rest.clear();

    if (auto err = w->ctx.Err()) {
      w->state = connWaiter::kFinished;
      w->then(Fail(*err));
      continue;
    }
    auto conn = std::make_shared<serverConn>(server, cfg_.MCPServers.find(server)->second,
                                             logger_, tlsSkipVerify_, loop_);
    // The attempt's task serves the queue on: the next waiter after a
    // failure, every waiter once the session is open.
    conn->connectAsync(w->ctx, [this, server, w, conn](Status st) {
      if (!st) {
        if (conn->abandoned()) {
          std::lock_guard lock(mu_);
          abandoned_.push_back(conn->abandoned());
        }
        w->state = connWaiter::kFinished;
        w->then(Fail(st.error()));
        serveQueue(server);
        return;
      }
      serveConnected(server, w, conn);
    });
    return;
  }
}

void Manager::serveConnected(const std::string& server, const std::shared_ptr<connWaiter>& w,
                             const std::shared_ptr<serverConn>& conn) {
  bool closed;
  std::shared_ptr<Signal> served;
  // Every waiter gets the session in queue order, the connecting one
  // first, and only then is it published: a call that finds it published
  // starts at once and must not overtake one still queued. Waiters that
  // come meanwhile join the queue and are served in the next round.
  for (bool last = false; !last;) {
    std::deque<std::shared_ptr<connWaiter>> ready;
    {
      std::lock_guard lock(mu_);
      auto& p = pending_[server];
      p.conn = conn;
      closed = closed_;
      ready.swap(p.waiters);
      last = ready.empty() || closed;
      if (last) {
        if (!closed) conns_.emplace(server, conn);
        served = std::move(p.served);
        pending_.erase(server);
      }
    }
    if (closed) {
      // Closed while this attempt ran or served its queue: nothing may be
      // stored any more, and what it served fails with the session.
      auto [close_ctx, cancel] = WithTimeout(WithoutCancel(w->ctx), abandonedCloseGrace);
      if (auto st = conn->close(close_ctx); !st && logger_ != nullptr) {
        logger_->Errorf(StrCat("server ", Quote(server), ": close: ", st.error().message()));
      }
    }
    for (auto& r : ready) {
      if (r == w) {
        r->state = connWaiter::kFinished;
      } else if (!r->take(connWaiter::kWaiting)) {
        continue;
      }
      if (closed) {
        r->then(Fail(errManagerClosed));
      } else {
        r->then(conn);
      }
    }
  }
  served->Close();
}

Result<std::shared_ptr<serverConn>> Manager::getConn(const Context& ctx,
                                                     const std::string& server) {
  // The outcome always comes: at the latest when `ctx` ends (the waiter's
  // expiry, or its own attempt returning then), so this wait is bounded by
  // the context too.
  using Outcome = Result<std::shared_ptr<serverConn>>;
  auto got = std::make_shared<Channel<Outcome>>(1);
  waitConn(ctx, server, [got](Outcome r) { (void)got->TrySend(std::move(r)); });
  auto r = got->Recv(Context::Background());
  if (!r) return Fail(r.error());
  return std::move(*r);
}

Result<schema::CallToolResult> Manager::Call(const Context& ctx, std::string_view server,
                                             std::string_view tool, std::string_view argsJSON) {
  auto conn = getConn(ctx, std::string(server));
  if (!conn) {
    if (Is(conn.error(), errUnknownServer)) {
      return Fail(protocol::RenderCallError("unknown tool", protocol::JoinQualified(server, tool)));
    }
    return Fail(conn.error());
  }
  return (*conn)->callTool(ctx, tool, argsJSON);
}

void Manager::CallAsync(const Context& ctx, std::string_view server, std::string_view tool,
                        std::string_view argsJSON, mcp::CallToolDone done) {
  std::shared_ptr<serverConn> conn;
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(server); it != conns_.end()) conn = it->second;
  }
  if (conn != nullptr) {
    conn->callToolAsync(ctx, tool, argsJSON, std::move(done));
    return;
  }
  waitConn(ctx, std::string(server),
           [ctx, server, tool, argsJSON, done = std::move(done)](
               Result<std::shared_ptr<serverConn>> conn) mutable {
             if (conn) return (*conn)->callToolAsync(ctx, tool, argsJSON, std::move(done));
             if (Is(conn.error(), errUnknownServer)) {
               return done(Fail(protocol::RenderCallError(
                               "unknown tool", protocol::JoinQualified(server, tool))),
                           nullptr);
             }
             done(Fail(conn.error()), nullptr);
           });
}

Result<std::vector<std::optional<schema::Tool>>> Manager::ListTools(const Context& ctx,
                                                                    std::string_view server) {
  std::vector<std::optional<schema::Tool>> tools;
  Status listed = ListTools(ctx, server, [&](std::vector<std::optional<schema::Tool>> page,
                                             size_t) -> Status {
    MoveAppend(tools, std::move(page));
    return {};
  });
  if (!listed) return Fail(listed.error());
  return tools;
}

Status Manager::ListTools(const Context& ctx, std::string_view server,
                          const ToolsPageFunc& onPage) {
  auto conn = getConn(ctx, std::string(server));
  if (!conn) return Fail(conn.error());
  return (*conn)->listTools(ctx, onPage);
}

std::optional<schema::InitializeResult> Manager::ServerInfo(std::string_view server) {
  std::shared_ptr<serverConn> conn;
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(server); it != conns_.end()) {
      conn = it->second;
    } else if (auto p = pending_.find(server); p != pending_.end()) {
      // A caller served from the queue may ask before the session is
      // published.
      conn = p->second.conn;
    }
  }
  if (conn == nullptr) return std::nullopt;
  return conn->initializeResult();
}

void Manager::CloseAll(const Context& ctx, Loop* idleLoop) {
  std::map<std::string, std::shared_ptr<serverConn>, std::less<>> conns;
  std::vector<std::shared_ptr<Signal>> abandoned;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
    closed_ = true;
    abandoned.swap(abandoned_);
  }

  auto closeOne = [&ctx, this](const std::shared_ptr<serverConn>& conn, Loop* onLoop) {
    if (auto st = conn->close(ctx, onLoop); !st && logger_ != nullptr) {
      logger_->Errorf(StrCat("server ", Quote(conn->name()), ": close: ", st.error().message()));
    }
  };
  if (idleLoop != nullptr) {
    // The usual end of a run, one server (or none) and no attempt still
    // going on: this thread runs the loop, which reads the server's output
    // during its close, and no thread has to start for it.
    bool settled = std::all_of(abandoned.begin(), abandoned.end(),
                               [](const std::shared_ptr<Signal>& s) { return s->Closed(); });
    if (conns.size() <= 1 && settled) {
      if (conns.empty()) return;
      closeOne(conns.begin()->second, idleLoop);
      // A close that ran out of time goes on in the background, its
      // server's output still read.
      if (ctx.Done()) (void)idleLoop->RunInBackground();
      return;
    }
    // Closes on tasks of their own need the loop run by a thread of its own.
    // Without one, the closes still end, each at its time limit.
    (void)idleLoop->RunInBackground();
  }
  // The servers close side by side. The last one closes on this thread,
  // which would otherwise only wait: a run with one server hands its close
  // to no other thread, and its end waits for no wake-up from one.
  TaskGroup closing;
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (std::next(it) == conns.end()) {
      closeOne(it->second, nullptr);
    } else {
      closing.Go([&closeOne, conn = it->second] { closeOne(conn, nullptr); });
    }
  }
  closing.Wait();

  for (const auto& signal : abandoned) {
    // Recv ends with kChannelClosed when the signal fires, or with the
    // context's error when time is up for this and all remaining waits.
    if (auto r = signal->Recv(ctx); !r && !Is(r.error(), kChannelClosed)) break;
  }
}

}  // namespace tavrik::mcpconn
