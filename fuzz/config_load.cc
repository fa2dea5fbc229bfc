// Loading the configuration file from any bytes. Beyond not crashing: a
// loaded configuration passed every check (names, timeouts, transports), its
// secret-bearing values are registered, and no value that a reference found
// shows in the error line the caller prints. (Warnings are written before
// expansion and may hold such a text legitimately: it was no secret yet.)
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "config/config.h"
#include "logging/logger.h"

using namespace tavrik;

namespace {

// Variables the references may find. The long ones are secrets once found;
// none holds "*", so no mask can stand for part of one.
const std::map<std::string, std::string, std::less<>> kEnv = {
    {"HOME", "/home/u"},
    {"TOKEN", "tok-1234567890"},
    {"KEY", "Bearer sk-abcdefgh"},
    {"EMPTY", ""},
    {"SHORT", "abc"},
    {"URL", "http://user:pass-word-9@127.0.0.1:1/mcp?key=q-secret-77"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> found;  // values that references found
  LookupEnvFunc lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = kEnv.find(name);
    if (it == kEnv.end()) return std::nullopt;
    found.push_back(it->second);
    return it->second;
  };
  std::string written;
  logging::Logger logger([&](std::string_view line) { written.append(line); }, false);

  auto cfg = config::LoadText("fuzz.json", text, lookup, &logger);
  if (!cfg) {
    std::string shown = logger.Redact(cfg.error().message());
    for (const std::string& value : found) {
      if (value.size() >= 8) {
        fuzz::Check(shown.find(value) == std::string::npos, "a found value shows", shown);
      }
    }
    return 0;
  }

  for (const auto& [name, server] : cfg->MCPServers) {
    fuzz::Check(name.find("__") == std::string::npos, "server name with __ loaded", name);
    fuzz::Check(server.Timeout >= 0, "negative timeout loaded", name);
    auto kind = server.TransportKind();
    fuzz::Check(kind.has_value(), "server without a transport loaded", name);
    fuzz::Check(*kind == config::kStdio || *kind == config::kHTTP || *kind == config::kSSE,
                "unknown kind", *kind);
    // Values that may be secret are masked once they are long enough.
    for (const auto& [key, value] : server.Env) {
      if (value.size() >= 8) {
        fuzz::Check(logger.Redact(value).find(value) == std::string::npos,
                    "env value not registered", value);
      }
    }
    for (const auto& [key, value] : server.Headers) {
      if (value.size() >= 8) {
        fuzz::Check(logger.Redact(value).find(value) == std::string::npos,
                    "header value not registered", value);
      }
    }
  }
  return 0;
}
