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

// One server's record. After Load, Command, Args, Env values, Cwd, URL and
// Headers values hold the expanded text; Type and Transport the hints as
// written. (Every member has an initializer so that designated initializers
// may name only some.)
struct ServerConfig {
  std::string Command{};
  std::vector<std::string> Args{};
  std::map<std::string, std::string> Env{};  // byte-wise key order
  std::string Cwd{};
  std::string URL{};
  std::string Type{};
  std::string Transport{};
  std::map<std::string, std::string> Headers{};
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
// directory`, and the fault below the first context ("read config file",
// "parse config file", "expand environment variables for server",
// "invalid transport for server") stays reachable as its cause.
//
// Reading the file: keys match fields without regard to letter case
// ("Command" is the command; such a key is known and not warned about).
// null stands for an absent value and changes nothing, but is an empty
// string as an element of args or a value of env or headers. A key given
// twice is read in document order, the later value winning; a later object
// (mcpServers, a server, env, headers) replaces the earlier one whole.
// Bytes that are not valid UTF-8 read as U+FFFD. Unknown keys are warned
// about through `logger`, in byte order, before any check.
//
// Headers that the HTTP client sets from each request (Connection,
// Content-Length, Host, Keep-Alive, Proxy-Connection, TE, Trailer,
// Transfer-Encoding, Upgrade; any letter case) cannot be configured: such a
// name fails with `invalid header "Content-Length" for server "h": the HTTP
// client sets this header itself`, after the server-name and timeout checks
// and before expansion. A URL whose port is not a number (the sign of a
// credential holding an unescaped "/", "?" or "#") fails, after the
// transport check, with `invalid url for server "h": port is not a number
// (...)`, which never quotes the URL.
Result<Config> Load(std::string_view path, const LookupEnvFunc& lookup_env,
                    logging::Logger* logger);

// Load for a file already read: `text` is its content and `path` only names
// it in messages. Everything after reading the file is the same as Load.
Result<Config> LoadText(std::string_view path, std::string_view text,
                        const LookupEnvFunc& lookup_env, logging::Logger* logger);

}  // namespace tavrik::config
