#include "mcpconn/server.h"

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

Status serverConn::connect(const Context& ctx) {
  auto transport = buildTransport(cfg_, logger_, tlsSkipVerify_, loop_);
  if (!transport) return Fail(transport.error());

  // The queue has room for the one outcome, so the opening task never blocks
  // on a caller that has stopped waiting.
  auto results = std::make_shared<Channel<connectResult>>(1);
  // Tasks are copyable functions; the transport moves in through a holder.
  auto holder = std::make_shared<std::unique_ptr<mcp::Transport>>(std::move(*transport));
  Go([ctx, results, logger = logger_, holder] {
    auto session = mcp::Session::Open(ctx, std::move(*holder), clientImplementation(), logger);
    if (session) {
      results->TrySend(connectResult{std::move(*session), std::nullopt});
    } else {
      results->TrySend(connectResult{nullptr, session.error()});
    }
  });

  auto outcome = results->Recv(ctx);
  if (outcome) {
    if (outcome->err) return Fail(Error::Wrap(*outcome->err, "connect"));
    session_ = std::move(outcome->session);
    return {};
  }
  // The caller's time is up. The opening runs on with the same ended context,
  // so it normally fails soon and closes its transport itself; whatever it
  // produces is closed in the background.
  abandoned_ = std::make_shared<Signal>(1);
  Go([self = shared_from_this(), results] { self->finishAbandoned(results); });
  return Fail(Error::Wrap(outcome.error(), "connect"));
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

Status serverConn::close(const Context& ctx) {
  if (!session_) return {};
  auto results = std::make_shared<Channel<Status>>(1);
  Go([session = session_, results] { results->TrySend(session->Close()); });
  auto outcome = results->Recv(ctx);
  if (!outcome) return Fail(outcome.error());
  return *outcome;
}

std::optional<schema::InitializeResult> serverConn::initializeResult() const {
  if (!session_) return std::nullopt;
  return session_->InitializeResult();
}

}  // namespace tavrik::mcpconn
