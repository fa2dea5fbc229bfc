#include "mcpconn/server.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "base/task.h"
#include "mcpconn/transport.h"
#include "version/version.h"

namespace tavrik::mcpconn {

schema::Implementation clientImplementation() {
  return schema::Implementation{
      .name = "orvane-aide",
      .title = "Orvane AI Assistant",
      .version = std::string(version::Version),
      .websiteUrl = "",
  };
}

serverConn::serverConn(std::string name, config::ServerConfig cfg, logging::Logger* logger,
                       bool tlsSkipVerify, Loop* loop)
    : name_(std::move(name)),
      cfg_(std::move(cfg)),
      logger_(logger),
      tlsSkipVerify_(tlsSkipVerify),
      loop_(loop) {}

void serverConn::connectAsync(const Context& ctx, std::function<void(Status)> done) {
  // The opening and the end of `ctx` race; the first to come decides the
  // outcome and hands it on, so that an opening that succeeds goes on to
  // the calls on its own thread, with no hand-over to another.
  struct attempt {
    std::atomic<bool> decided{false};
    std::function<void(Status)> done;  // Taken by whoever decides.
    // The queue has room for the one outcome, so the opening task never
    // blocks on an attempt that has been given up.
    std::shared_ptr<Channel<connectResult>> results = std::make_shared<Channel<connectResult>>(1);
    // Last, so that it unregisters (waiting for a running callback) before
    // the rest goes.
    DoneCallback expiry;
  };
  auto a = std::make_shared<attempt>();
  a->done = std::move(done);

  Go([self = shared_from_this(), ctx, a] {
    auto transport = buildTransport(self->cfg_, self->logger_, self->tlsSkipVerify_, self->loop_);
    Result<std::shared_ptr<mcp::Session>> session =
        transport ? mcp::Session::Open(ctx, std::move(*transport), clientImplementation(),
                                       self->logger_)
                  : Result<std::shared_ptr<mcp::Session>>(Fail(transport.error()));
    if (a->decided.exchange(true)) {
      // Given up meanwhile: the abandoned attempt's task closes what came.
      if (session) {
        a->results->TrySend(connectResult{std::move(*session), std::nullopt});
      } else {
        a->results->TrySend(connectResult{nullptr, session.error()});
      }
      return;
    }
    // A transport that cannot be built is a fault of the configuration,
    // reported as it is.
    if (!transport) return a->done(Fail(transport.error()));
    if (!session) return a->done(Fail(Error::Wrap(session.error(), "connect")));
    self->session_ = std::move(*session);
    a->done({});
  });

  // The caller's time is up first. The opening runs on with the same ended
  // context, so it normally fails soon and closes its transport itself;
  // whatever it produces is closed in the background.
  a->expiry = ctx.OnDone([self = shared_from_this(), ctx, a = a.get()] {
    if (a->decided.exchange(true)) return;
    self->abandoned_ = std::make_shared<Signal>(1);
    Go([self, results = a->results] { self->finishAbandoned(results); });
    Go([done = std::move(a->done), err = Error::Wrap(*ctx.Err(), "connect")] { done(Fail(err)); });
  });
}

void serverConn::finishAbandoned(const std::shared_ptr<Channel<connectResult>>& results) {
  auto outcome = results->Recv();
  if (outcome && outcome->session) {
    session_ = std::move(outcome->session);
    auto [ctx, cancel] = WithTimeout(Context::Background(), abandonedCloseGrace);
    if (auto st = close(ctx); !st && logger_ != nullptr) {
      logger_->Errorf(StrCat("server ", Quote(name_),
                             ": close abandoned connection: ", st.error().message()));
    }
  }
  abandoned_->Close();
}

Result<schema::CallToolResult> serverConn::callTool(const Context& ctx, std::string_view tool,
                                                    std::string_view argsJSON) {
  return session_->CallTool(ctx, tool, argsJSON);
}

void serverConn::callToolAsync(const Context& ctx, std::string_view tool,
                               std::string_view argsJSON, mcp::CallToolDone done) {
  session_->CallToolAsync(ctx, tool, argsJSON, std::move(done));
}

Status serverConn::listTools(const Context& ctx, const Manager::ToolsPageFunc& onPage) {
  size_t first = 0;
  return session_->ListAllTools(ctx, [&](schema::ToolsPage page) -> Status {
    size_t n = page.tools.size();
    Status st = onPage(std::move(page.tools), first);
    first += n;
    return st;
  });
}

Status serverConn::close(const Context& ctx, Loop* idleLoop) {
  if (!session_) return {};
  // Whom the closing task wakes when it is done: the loop this thread runs
  // meanwhile, for as long as it runs it.
  struct waker {
    std::mutex mu;
    Loop* loop = nullptr;  // Guarded by mu.
  };
  auto wake = std::make_shared<waker>();
  wake->loop = idleLoop;
  auto results = std::make_shared<Channel<Status>>(1);
  Go([session = session_, results, wake] {
    results->TrySend(session->Close());
    std::lock_guard lock(wake->mu);
    if (wake->loop != nullptr) wake->loop->Wake();
  });
  if (idleLoop == nullptr) {
    auto outcome = results->Recv(ctx);
    if (!outcome) return Fail(outcome.error());
    return *outcome;
  }
  std::optional<Status> outcome;
  {
    DoneCallback expiry = ctx.OnDone([wake] {
      std::lock_guard lock(wake->mu);
      if (wake->loop != nullptr) wake->loop->Wake();
    });
    idleLoop->RunUntil([&] {
      if (auto got = results->TryRecv()) outcome = std::move(*got);
      return outcome.has_value() || ctx.Done();
    });
  }
  std::lock_guard lock(wake->mu);
  wake->loop = nullptr;
  if (!outcome) return Fail(*ctx.Err());
  return *outcome;
}

std::optional<schema::InitializeResult> serverConn::initializeResult() const {
  if (!session_) return std::nullopt;
  return session_->InitializeResult();
}

}  // namespace tavrik::mcpconn
