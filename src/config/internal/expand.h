// Expansion of environment references in a server's values, and the
// registration of the values that may be secret.
//
// A reference is ${NAME} or ${NAME:-default}: it begins at "${" and ends at
// the first "}" after it. NAME is an ASCII letter or "_" followed by ASCII
// letters, digits and "_"; only ":-" introduces a default. Replacements and
// defaults are inserted as they are, never scanned again. There is no escape,
// and a "$" not followed by "{" is an ordinary character.
//
// Used only while the configuration loads, on the starting thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "config/config.h"
#include "logging/logger.h"

namespace tavrik::config {

// Offers one value for registration as a secret.
using RegisterFunc = std::function<void(std::string_view)>;

// Values shorter than this many bytes are never registered: masking every
// "1" or "true" in the log would hide more than it protects.
inline constexpr size_t minSecretLen = 8;

// `s` with every reference replaced. Fails, without cause, with
// "unterminated \"${\" reference in <s quoted>",
// "malformed variable reference <ref quoted> in <s quoted>" or
// "unset variable <name quoted> with no default".
Result<std::string> expand(std::string_view s, const LookupEnvFunc& lookup);

struct VarRef {
  std::string_view name;
  std::string_view def;
  bool hasDefault = false;
};
// The body of a reference split at its first ":-".
VarRef splitRef(std::string_view body);

bool isValidVarName(std::string_view name);

// Expands the fields of `cfg` in place: Command, Args, Env values, Cwd, URL,
// Headers values. Stops at the first failure, wrapped with the field's
// prefix ("command", "args[2]", "env[\"TOKEN\"]", "cwd", "url",
// "headers[\"Authorization\"]"). When a value of URL, Env or Headers fails,
// its written form is first offered to `reg`, since the error quotes it.
Status expandServerConfig(ServerConfig& cfg, const LookupEnvFunc& lookup,
                          const RegisterFunc& reg);

// Expands every server in place (in name order) and registers its secrets,
// and offers `reg` the value of every variable that a reference finds. Fails
// with "expand environment variables for server <name quoted>: <cause>";
// servers expanded before the failure keep their expanded records.
Status expandServers(std::map<std::string, ServerConfig>& servers,
                     const LookupEnvFunc& lookup, const RegisterFunc& reg);

// Offers the secrets of an expanded record: those of its URL, then each
// header value, then each environment value.
void registerServerSecrets(const ServerConfig& cfg, const RegisterFunc& reg);

// Offers `v` whole, and, when white space (Unicode's rule) splits it into two
// words or more, each word: "Bearer <token>" yields the token by itself.
void registerValueSecrets(std::string_view v, const RegisterFunc& reg);

// Offers the URL's password (decoded, encoded as a path segment and as a
// query component, and as written when that differs from all three) and each
// query value (as written, and decoded when it decodes). Any text is read,
// leniently, as libcurl reads it (SplitURL): one that no strict reader
// accepts may still be sent, and its secrets shown.
void registerURLSecrets(std::string_view url, const RegisterFunc& reg);

// Registers `s` with `logger` when it is at least minSecretLen bytes long.
void registerSecret(logging::Logger& logger, std::string_view s);

}  // namespace tavrik::config
