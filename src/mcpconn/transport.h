// Turning a server's configuration record into a transport: the prepared
// child process of a stdio server (its program, arguments, environment and
// directory), or the endpoint and HTTP client of an HTTP server; and each
// server's time limit.
//
// Everything here is construction only: nothing is started, dialled or sent
// until the session layer uses the transport. Thread-safe (no state).
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/process.h"
#include "config/config.h"
#include "logging/logger.h"
#include "mcp/transport.h"

namespace tavrik::mcpconn {

// Each wait of a stdio server's close sequence.
inline constexpr std::chrono::milliseconds stdioTerminateDuration = std::chrono::seconds(1);
// The time limit of a server without a `timeout`.
inline constexpr std::chrono::milliseconds defaultServerTimeout = std::chrono::seconds(60);

// The only variables of our own environment that a stdio server receives,
// in this order; the MCP ecosystem's reference clients pass the same ones.
#ifdef _WIN32
inline constexpr std::array<std::string_view, 12> inheritedEnvVars = {
    "APPDATA",     "HOMEDRIVE",  "HOMEPATH", "LOCALAPPDATA", "PATH",        "PROCESSOR_ARCHITECTURE",
    "SYSTEMDRIVE", "SYSTEMROOT", "TEMP",     "USERNAME",     "USERPROFILE", "PROGRAMFILES"};
#else
inline constexpr std::array<std::string_view, 6> inheritedEnvVars = {"HOME",  "LOGNAME", "PATH",
                                                                     "SHELL", "TERM",    "USER"};
#endif

// `Timeout` milliseconds when greater than 0, else defaultServerTimeout; at
// most what Clock::duration can hold (some 292 years), so that the limit
// converts to the clock's unit without overflowing.
std::chrono::milliseconds ServerTimeout(const config::ServerConfig& cfg);

// A new transport for one connection attempt. Errors of the record's
// TransportKind are returned unchanged; a program that cannot be started
// surfaces only when the session starts the transport. A stdio server's
// output is read on `loop` when one is given.
Result<std::unique_ptr<mcp::Transport>> buildTransport(const config::ServerConfig& cfg,
                                                       logging::Logger* logger, bool tlsSkipVerify,
                                                       Loop* loop = nullptr);

// The child-process command of a stdio server: Command and Args without a
// shell, the environment of stdioEnv, the directory Cwd (empty: ours).
Command buildStdioCmd(const config::ServerConfig& cfg,
                      const LookupEnvFunc& lookupEnv = LookupProcessEnv);

// The child's environment: each inherited variable that `lookupEnv` finds
// (set to the empty text counts), then the configured entries in ascending
// byte order of their names. Names compare exactly. A name that occurs twice
// keeps its last value when the child starts, so a configured variable
// replaces the inherited one.
std::vector<std::string> stdioEnv(const std::map<std::string, std::string>& env,
                                  const LookupEnvFunc& lookupEnv = LookupProcessEnv);

}  // namespace tavrik::mcpconn
