// One server's connection: its session once open, and the client identity the
// program presents to every server.
//
// A serverConn is written only by the task opening its session (or, for an
// abandoned attempt, by its finishAbandoned task) before it is published; after
// that its fields are only read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "logging/logger.h"
#include "mcp/session.h"
#include "mcpconn/manager.h"
#include "schema/types.h"

namespace tavrik::mcpconn {

// name "orvane-aide", title "Orvane AI Assistant", version: the build's.
schema::Implementation clientImplementation();

// Time allowed for closing the session of an attempt nobody waits for.
inline constexpr auto abandonedCloseGrace = std::chrono::seconds(2);

class serverConn : public std::enable_shared_from_this<serverConn> {
 public:
  serverConn(std::string name, config::ServerConfig cfg, logging::Logger* logger,
             bool tlsSkipVerify, Loop* loop = nullptr);

  // Builds the transport and opens the session on a background task, and
  // hands `done` the outcome once, on a task: the opening one, or, when `ctx`
  // ends first, one of its own. The attempt is then abandoned:
  // `abandoned()` is set before `done` runs and fires once the background
  // attempt has finished and been closed. Never blocks.
  void connectAsync(const Context& ctx, std::function<void(Status)> done);
  Result<schema::CallToolResult> callTool(const Context& ctx, std::string_view tool,
                                          std::string_view argsJSON);
  void callToolAsync(const Context& ctx, std::string_view tool, std::string_view argsJSON,
                     mcp::CallToolDone done);
  Status listTools(const Context& ctx, const Manager::ToolsPageFunc& onPage);
  // Closes the session on a background task; gives up when `ctx` ends.
  // With `idleLoop`, a loop that no thread runs, this thread runs it while
  // it waits.
  Status close(const Context& ctx, Loop* idleLoop = nullptr);
  std::optional<schema::InitializeResult> initializeResult() const;

  const std::string& name() const { return name_; }
  const std::shared_ptr<Signal>& abandoned() const { return abandoned_; }

 private:
  struct connectResult {
    std::shared_ptr<mcp::Session> session;
    std::optional<Error> err;
  };
  void finishAbandoned(const std::shared_ptr<Channel<connectResult>>& results);

  const std::string name_;
  const config::ServerConfig cfg_;
  logging::Logger* const logger_;
  const bool tlsSkipVerify_;
  Loop* const loop_;
  std::shared_ptr<mcp::Session> session_;
  std::shared_ptr<Signal> abandoned_;
};

}  // namespace tavrik::mcpconn
