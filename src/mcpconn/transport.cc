/*
 * Chooses a transport from the kind that the configuration record reports. A stdio server gets a
 * prepared command, whose environment stdioEnv puts together; both HTTP kinds get the URL and a
 * client from buildHTTPClient. ServerTimeout stands apart from this and also feeds the dial limit
 * of those clients.
 */
#include "mcpconn/transport.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "mcp/sse.h"
#include "mcp/stdio_transport.h"
#include "mcp/streamable_http.h"
#include "mcpconn/roundtrip.h"

namespace tavrik::mcpconn {

std::chrono::milliseconds ServerTimeout(const config::ServerConfig& cfg) {
  // The cast rounds down, so converting the result back cannot overflow: a clock counting
  // nanoseconds in 64 bits gives 9223372036854 ms.
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max());
  if (cfg.Timeout > 0) return std::min(std::chrono::milliseconds(cfg.Timeout), kLongest);
  return defaultServerTimeout;
}

Result<std::unique_ptr<mcp::Transport>> buildTransport(const config::ServerConfig& cfg,
                                                       logging::Logger* logger,
                                                       bool tlsSkipVerify, Loop* loop) {
  Result<config::Kind> kind = cfg.TransportKind();
  if (!kind) return Fail(kind.error());
  if (*kind == config::kStdio) {
    // The inherited variables are looked up here, while the command is built, so later changes to
    // our environment do not reach the child.
    return std::make_unique<mcp::StdioTransport>(buildStdioCmd(cfg), stdioTerminateDuration, loop);
  }
  if (*kind == config::kHTTP) {
    mcp::StreamableHTTPOptions options;
    options.logger = logger;
    return std::make_unique<mcp::StreamableHTTPTransport>(cfg.URL, buildHTTPClient(cfg, logger, tlsSkipVerify),
                                                          options);
  }
  if (*kind == config::kSSE) {
    return std::make_unique<mcp::SSETransport>(cfg.URL, buildHTTPClient(cfg, logger, tlsSkipVerify));
  }
  // Reached for a kind that TransportKind accepts but no branch above handles.
  return Fail(StrCat("transport ", Quote(*kind), " not supported"));
}

Command buildStdioCmd(const config::ServerConfig& cfg, const LookupEnvFunc& lookupEnv) {
  return Command{
      .program = cfg.Command,
      .args = cfg.Args,
      .env = stdioEnv(cfg.Env, lookupEnv),
      .dir = cfg.Cwd,
  };
}

std::vector<std::string> stdioEnv(const std::map<std::string, std::string>& env,
                                  const LookupEnvFunc& lookupEnv) {
  std::vector<std::string> out;
  // An upper bound: inherited names that are not found leave their room unused.
  out.reserve(inheritedEnvVars.size() + env.size());
  for (std::string_view name : inheritedEnvVars) {
    if (std::optional<std::string> value = lookupEnv(name)) {
      out.push_back(StrCat(name, "=", *value));
    }
  }
  // std::map already iterates in ascending byte order of the names.
  for (const auto& [name, value] : env) out.push_back(StrCat(name, "=", value));
  return out;
}

}  // namespace tavrik::mcpconn
