// The server configuration file (mcp.json): its records, Load, and the choice
// of each server's transport kind.
//
// Load reads, checks and expands the file once at start; the Config it
// returns is read-only afterwards and shared by every task without locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "logging/logger.h"

namespace tavrik::config {

// A transport kind: one of the three constants below.
using Kind = std::string_view;
inline constexpr Kind kStdio = "stdio";
inline constexpr Kind kHTTP = "http";
inline constexpr Kind kSSE = "sse";

struct ServerConfig {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  // byte-wise key order
  std::string Cwd;
  std::string URL;
  std::string Type;
  std::string Transport;
  std::map<std::string, std::string> Headers;
  int64_t Timeout = 0;  // milliseconds; 0: the default of 60 seconds

  // The transport kind, or an error without cause saying why none can be
  // chosen ("ambiguous server config: ...", "unsupported transport ...").
  Result<Kind> TransportKind() const;
};

struct Config {
  std::map<std::string, ServerConfig> MCPServers;
};

// Reads, checks and expands the file at `path`, registering its secrets with
// `logger` (which may be null: then nothing is registered or warned). Fails
// with the first fault found; the error's message is the whole line a user
// sees, e.g. `read config file "x.json": open x.json: no such file or
// directory`.
Result<Config> Load(std::string_view path, const LookupEnvFunc& lookup_env,
                    logging::Logger* logger);

}  // namespace tavrik::config
