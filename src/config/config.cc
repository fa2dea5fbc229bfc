#include "config/config.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/url_split.h"
#include "config/internal/expand.h"
#include "config/internal/ordered_json.h"
#include "json/json.h"

namespace tavrik::config {

namespace {

constexpr std::string_view knownTopLevelFields[] = {"mcpServers"};
constexpr std::string_view knownServerFields[] = {
    "command", "args", "env", "cwd", "url", "type", "transport", "headers", "timeout",
};

// Keys are read into fields without regard to letter case, so a key that
// matches a field that way ("Command", "MCPServers") is known: warning that
// it is ignored would be false, since it is read.
template <size_t N>
bool isKnown(std::string_view key, const std::string_view (&fields)[N]) {
  for (std::string_view f : fields) {
    if (json::EqualFold(key, f)) return true;
  }
  return false;
}

// The failure of every step of Load: "msg", or "msg: <cause>" with the cause
// reachable.
Error newStartupError(std::string msg) { return Error(std::move(msg)); }
Error newStartupError(const Error& cause, std::string_view msg) {
  return Error::Wrap(cause, msg);
}

// Reading the tree into records. A null value stands for an absent field and
// changes nothing; inside args, env and headers it is an empty string. A
// field given more than once takes its occurrences in document order, so the
// last one wins, an object (env, headers, the servers) replacing the earlier
// one whole rather than merging with it.

Error kindError(const OrderedNode& node, std::string_view what, std::string_view type) {
  return Error(StrCat("cannot read ", TypeName(node), " into ", what, " of type ", type));
}

std::string fieldName(std::string_view name) { return StrCat("field \"", name, "\""); }

Status readString(const OrderedNode& node, std::string_view name, std::string* out) {
  if (node.type == OrderedNode::Type::kNull) return {};
  if (node.type != OrderedNode::Type::kString) {
    return Fail(kindError(node, fieldName(name), "string"));
  }
  *out = node.text;
  return {};
}

Status readArgs(const OrderedNode& node, std::vector<std::string>* out) {
  if (node.type == OrderedNode::Type::kNull) return {};
  if (node.type != OrderedNode::Type::kArray) {
    return Fail(kindError(node, fieldName("args"), "array of strings"));
  }
  std::vector<std::string> args;
  args.reserve(node.elements.size());
  for (size_t i = 0; i < node.elements.size(); i++) {
    const OrderedNode& e = node.elements[i];
    if (e.type != OrderedNode::Type::kNull && e.type != OrderedNode::Type::kString) {
      return Fail(kindError(e, StrCat("element ", i, " of ", fieldName("args")), "string"));
    }
    args.push_back(e.text);
  }
  *out = std::move(args);
  return {};
}

Status readStringMap(const OrderedNode& node, std::string_view name,
                     std::map<std::string, std::string>* out) {
  if (node.type == OrderedNode::Type::kNull) return {};
  if (node.type != OrderedNode::Type::kObject) {
    return Fail(kindError(node, fieldName(name), "object with string values"));
  }
  std::map<std::string, std::string> values;
  for (const auto& [key, value] : node.members) {
    if (value.type != OrderedNode::Type::kNull && value.type != OrderedNode::Type::kString) {
      return Fail(kindError(value, StrCat("member ", Quote(key), " of ", fieldName(name)),
                            "string"));
    }
    values[key] = value.text;
  }
  *out = std::move(values);
  return {};
}

Status readTimeout(const OrderedNode& node, int64_t* out) {
  switch (node.type) {
    case OrderedNode::Type::kNull:
      return {};
    case OrderedNode::Type::kInteger:
      *out = node.integer;
      return {};
    case OrderedNode::Type::kOtherNumber:
      return Fail(StrCat("cannot read number into ", fieldName("timeout"),
                         " of type int64: not an integer within the signed 64-bit range"));
    default:
      return Fail(kindError(node, fieldName("timeout"), "int64"));
  }
}

Result<ServerConfig> readServer(std::string_view name, const OrderedNode& node) {
  ServerConfig cfg;
  if (node.type == OrderedNode::Type::kNull) return cfg;
  if (node.type != OrderedNode::Type::kObject) {
    return Fail(kindError(node, StrCat("server ", Quote(name)), "object"));
  }
  for (const auto& [key, value] : node.members) {
    Status s;
    if (json::EqualFold(key, "command")) {
      s = readString(value, "command", &cfg.Command);
    } else if (json::EqualFold(key, "args")) {
      s = readArgs(value, &cfg.Args);
    } else if (json::EqualFold(key, "env")) {
      s = readStringMap(value, "env", &cfg.Env);
    } else if (json::EqualFold(key, "cwd")) {
      s = readString(value, "cwd", &cfg.Cwd);
    } else if (json::EqualFold(key, "url")) {
      s = readString(value, "url", &cfg.URL);
    } else if (json::EqualFold(key, "type")) {
      s = readString(value, "type", &cfg.Type);
    } else if (json::EqualFold(key, "transport")) {
      s = readString(value, "transport", &cfg.Transport);
    } else if (json::EqualFold(key, "headers")) {
      s = readStringMap(value, "headers", &cfg.Headers);
    } else if (json::EqualFold(key, "timeout")) {
      s = readTimeout(value, &cfg.Timeout);
    }
    if (!s) return Fail(s.error());
  }
  return cfg;
}

Result<Config> readConfig(const OrderedNode& root) {
  Config cfg;
  if (root.type == OrderedNode::Type::kNull) return cfg;
  if (root.type != OrderedNode::Type::kObject) {
    return Fail(kindError(root, "the top level", "object"));
  }
  for (const auto& [key, value] : root.members) {
    if (!json::EqualFold(key, "mcpServers") || value.type == OrderedNode::Type::kNull) continue;
    if (value.type != OrderedNode::Type::kObject) {
      return Fail(kindError(value, fieldName("mcpServers"), "object"));
    }
    std::map<std::string, ServerConfig> servers;
    for (const auto& [name, server] : value.members) {
      Result<ServerConfig> s = readServer(name, server);
      if (!s) return Fail(s.error());
      servers[name] = std::move(*s);
    }
    cfg.MCPServers = std::move(servers);
  }
  return cfg;
}

// Warns about keys the reading skipped, in byte order, each distinct key
// once. It looks at the same servers object that the reading kept, and at
// each server's last occurrence.
void warnUnknownFields(const OrderedNode& root, logging::Logger* logger) {
  if (logger == nullptr || root.type != OrderedNode::Type::kObject) return;
  std::set<std::string> topKeys;
  const OrderedNode* servers = nullptr;
  for (const auto& [key, value] : root.members) {
    topKeys.insert(key);
    if (json::EqualFold(key, "mcpServers") && value.type == OrderedNode::Type::kObject) {
      servers = &value;
    }
  }
  for (const std::string& key : topKeys) {
    if (!isKnown(key, knownTopLevelFields)) {
      logger->Warn(StrCat("config: ignoring unknown top-level field ", Quote(key)));
    }
  }
  if (servers == nullptr) return;
  std::map<std::string, const OrderedNode*> byName;
  for (const auto& [name, server] : servers->members) byName[name] = &server;
  for (const auto& [name, server] : byName) {
    if (server->type != OrderedNode::Type::kObject) continue;
    std::set<std::string> keys;
    for (const auto& member : server->members) keys.insert(member.first);
    for (const std::string& key : keys) {
      if (!isKnown(key, knownServerFields)) {
        logger->Warn(StrCat("config: server ", Quote(name), ": ignoring unknown field ",
                            Quote(key)));
      }
    }
  }
}

Status validateServerNames(const std::map<std::string, ServerConfig>& servers) {
  for (const auto& [name, cfg] : servers) {
    if (name.find("__") != std::string::npos) {
      return Fail(newStartupError(StrCat("invalid server name ", Quote(name),
                                         ": server names must not contain ", Quote("__"))));
    }
  }
  return {};
}

Status validateTimeouts(const std::map<std::string, ServerConfig>& servers) {
  for (const auto& [name, cfg] : servers) {
    if (cfg.Timeout < 0) {
      return Fail(newStartupError(StrCat("invalid timeout ", cfg.Timeout, " for server ",
                                         Quote(name), ": must not be negative")));
    }
  }
  return {};
}

// Headers that frame a request or manage its connection belong to the HTTP
// client, which sets them from the request it actually sends: a configured
// Content-Length or Transfer-Encoding contradicts the body (the server waits
// for bytes that never come, or refuses the request), and a configured Host,
// Connection or upgrade breaks how the connection is reached and reused.
constexpr std::string_view clientOwnedHeaders[] = {
    "connection", "content-length", "host",    "keep-alive", "proxy-connection",
    "te",         "trailer",        "transfer-encoding", "upgrade",
};

bool isClientOwnedHeader(std::string_view name) {
  for (std::string_view owned : clientOwnedHeaders) {
    if (name.size() != owned.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; i++) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == owned[i];
    }
    if (same) return true;
  }
  return false;
}

Status validateHeaders(const std::map<std::string, ServerConfig>& servers) {
  for (const auto& [name, cfg] : servers) {
    for (const auto& [header, value] : cfg.Headers) {
      if (isClientOwnedHeader(header)) {
        return Fail(newStartupError(StrCat("invalid header ", Quote(header), " for server ",
                                           Quote(name),
                                           ": the HTTP client sets this header itself")));
      }
    }
  }
  return {};
}

Status validateTransports(const std::map<std::string, ServerConfig>& servers) {
  for (const auto& [name, cfg] : servers) {
    if (Result<Kind> kind = cfg.TransportKind(); !kind) {
      return Fail(newStartupError(kind.error(),
                                  StrCat("invalid transport for server ", Quote(name))));
    }
  }
  return {};
}

// A URL whose port is not a number can never be reached, and is what a
// user name or password holding an unescaped "/", "?" or "#" looks like: the
// authority ends there, and the rest of the credential would show in clear
// wherever the URL is shown. The message leaves the URL out.
Status validateURLs(const std::map<std::string, ServerConfig>& servers) {
  for (const auto& [name, cfg] : servers) {
    if (cfg.URL.empty() || SplitURL(cfg.URL).PortIsNumber()) continue;
    return Fail(newStartupError(
        StrCat("invalid url for server ", Quote(name), ": port is not a number (a ",
               Quote("/"), ", ", Quote("?"), " or ", Quote("#"),
               " in a user name or password must be percent-encoded)")));
  }
  return {};
}

}  // namespace

Result<Config> Load(std::string_view path, const LookupEnvFunc& lookup_env,
                    logging::Logger* logger) {
  // Read the whole file.
  Result<std::string> text = ReadWholeFile(path);
  if (!text) {
    return Fail(newStartupError(text.error(), StrCat("read config file ", Quote(path))));
  }
  return LoadText(path, *text, lookup_env, logger);
}

Result<Config> LoadText(std::string_view path, std::string_view text,
                        const LookupEnvFunc& lookup_env, logging::Logger* logger) {
  // Parse it into records; a file that fails here gets no warnings.
  Result<OrderedNode> tree = ParseOrdered(text);
  Result<Config> cfg = tree ? readConfig(*tree) : Fail(tree.error());
  if (!cfg) {
    return Fail(newStartupError(cfg.error(), StrCat("parse config file ", Quote(path))));
  }

  // Warn about what was skipped, before any check can stop loading.
  warnUnknownFields(*tree, logger);

  // Check what needs no expansion.
  if (Status s = validateServerNames(cfg->MCPServers); !s) return Fail(s.error());
  if (Status s = validateTimeouts(cfg->MCPServers); !s) return Fail(s.error());
  if (Status s = validateHeaders(cfg->MCPServers); !s) return Fail(s.error());

  // Expand references and register the secrets they and the records hold.
  RegisterFunc reg = [logger](std::string_view s) {
    if (logger != nullptr) registerSecret(*logger, s);
  };
  if (Status s = expandServers(cfg->MCPServers, lookup_env, reg); !s) return Fail(s.error());

  // Decide each transport on the expanded values.
  if (Status s = validateTransports(cfg->MCPServers); !s) return Fail(s.error());
  if (Status s = validateURLs(cfg->MCPServers); !s) return Fail(s.error());
  return cfg;
}

}  // namespace tavrik::config
