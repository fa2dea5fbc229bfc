#include "mcpconn/manager.h"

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

Manager::Manager(const config::Config& cfg, logging::Logger* logger, bool tlsSkipVerify)
    : cfg_(cfg), logger_(logger), tlsSkipVerify_(tlsSkipVerify) {}

Manager::~Manager() = default;

Result<std::shared_ptr<serverConn>> Manager::getConn(const Context& ctx,
                                                     const std::string& server) {
  std::shared_ptr<Channel<std::monostate>> slot;
  config::ServerConfig record;
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(server); it != conns_.end()) return it->second;
    if (closed_) return Fail(errManagerClosed);
    auto cfg = cfg_.MCPServers.find(server);
    if (cfg == cfg_.MCPServers.end()) return Fail(errUnknownServer);
    record = cfg->second;
    auto& s = slots_[server];
    if (!s) s = std::make_shared<Channel<std::monostate>>(1);
    slot = s;
  }

  if (auto acquired = slot->Send(ctx, std::monostate{}); !acquired) {
    return Fail(acquired.error());
  }
  struct Release {
    Channel<std::monostate>& slot;
    ~Release() { (void)slot.TryRecv(); }
  } release{*slot};

  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(server); it != conns_.end()) return it->second;
    if (closed_) return Fail(errManagerClosed);
  }
  if (auto err = ctx.Err()) return Fail(*err);

  auto conn = std::make_shared<serverConn>(server, std::move(record), logger_, tlsSkipVerify_);
  if (auto st = conn->connect(ctx); !st) {
    if (conn->abandoned()) {
      std::lock_guard lock(mu_);
      abandoned_.push_back(conn->abandoned());
    }
    return Fail(st.error());
  }

  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      conns_.emplace(server, conn);
      return conn;
    }
  }
  // Closed while this attempt ran: nothing may be stored any more.
  auto [close_ctx, cancel] = WithTimeout(WithoutCancel(ctx), abandonedCloseGrace);
  if (auto st = conn->close(close_ctx); !st && logger_ != nullptr) {
    logger_->Errorf(StrCat("server ", Quote(server), ": close: ", st.error().message()));
  }
  return Fail(errManagerClosed);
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
  // Connecting may wait for the slot and for the server to start.
  GoThen<schema::CallToolResult>(
      [this, ctx, server, tool, argsJSON] { return Call(ctx, server, tool, argsJSON); },
      std::move(done));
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
    auto it = conns_.find(server);
    if (it == conns_.end()) return std::nullopt;
    conn = it->second;
  }
  return conn->initializeResult();
}

void Manager::CloseAll(const Context& ctx) {
  std::map<std::string, std::shared_ptr<serverConn>, std::less<>> conns;
  std::vector<std::shared_ptr<Signal>> abandoned;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
    closed_ = true;
    abandoned.swap(abandoned_);
  }

  TaskGroup closing;
  for (auto& [name, conn] : conns) {
    closing.Go([&ctx, conn = conn, this] {
      if (auto st = conn->close(ctx); !st && logger_ != nullptr) {
        logger_->Errorf(StrCat("server ", Quote(conn->name()), ": close: ", st.error().message()));
      }
    });
  }
  closing.Wait();

  for (const auto& signal : abandoned) {
    // Recv ends with kChannelClosed when the signal fires, or with the
    // context's error when time is up for this and all remaining waits.
    if (auto r = signal->Recv(ctx); !r && !Is(r.error(), kChannelClosed)) break;
  }
}

}  // namespace tavrik::mcpconn
