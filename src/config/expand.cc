#include "config/internal/expand.h"

#include <optional>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "base/url_split.h"
#include "base/utf8.h"

namespace tavrik::config {

namespace urls = boost::urls;

Result<std::string> expand(std::string_view s, const LookupEnvFunc& lookup) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = s.find("${", pos);
    if (start == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, start - pos));
    size_t end = s.find('}', start + 2);
    if (end == std::string_view::npos) {
      return Fail(StrCat("unterminated ", Quote("${"), " reference in ", Quote(s)));
    }
    VarRef ref = splitRef(s.substr(start + 2, end - start - 2));
    if (!isValidVarName(ref.name)) {
      return Fail(StrCat("malformed variable reference ",
                         Quote(s.substr(start, end + 1 - start)), " in ", Quote(s)));
    }
    std::optional<std::string> value;
    if (lookup) value = lookup(ref.name);
    // A default stands in for an empty value too, so that a variable set to
    // nothing does not silently blank a port or a path.
    if (ref.hasDefault && (!value || value->empty())) {
      out.append(ref.def);
    } else if (!value) {
      return Fail(StrCat("unset variable ", Quote(ref.name), " with no default"));
    } else {
      out.append(*value);
    }
    pos = end + 1;
  }
  return out;
}

VarRef splitRef(std::string_view body) {
  size_t sep = body.find(":-");
  if (sep == std::string_view::npos) return {body, {}, false};
  return {body.substr(0, sep), body.substr(sep + 2), true};
}

bool isValidVarName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

namespace {

// Expands `*value` in place. On failure the written value is offered to
// `reg` first when `secret` holds: the error message quotes it, and the
// caller prints that message.
Status expandField(std::string* value, bool secret, const LookupEnvFunc& lookup,
                   const RegisterFunc& reg, std::string_view prefix) {
  Result<std::string> expanded = expand(*value, lookup);
  if (!expanded) {
    if (secret) reg(*value);
    return Fail(Error::Wrap(expanded.error(), prefix));
  }
  *value = std::move(*expanded);
  return {};
}

}  // namespace

Status expandServerConfig(ServerConfig& cfg, const LookupEnvFunc& lookup,
                          const RegisterFunc& reg) {
  if (Status s = expandField(&cfg.Command, false, lookup, reg, "command"); !s) return s;
  for (size_t i = 0; i < cfg.Args.size(); i++) {
    Status s = expandField(&cfg.Args[i], false, lookup, reg, StrCat("args[", i, "]"));
    if (!s) return s;
  }
  for (auto& [name, value] : cfg.Env) {
    Status s = expandField(&value, true, lookup, reg, StrCat("env[", Quote(name), "]"));
    if (!s) return s;
  }
  if (Status s = expandField(&cfg.Cwd, false, lookup, reg, "cwd"); !s) return s;
  if (Status s = expandField(&cfg.URL, true, lookup, reg, "url"); !s) return s;
  for (auto& [name, value] : cfg.Headers) {
    Status s = expandField(&value, true, lookup, reg, StrCat("headers[", Quote(name), "]"));
    if (!s) return s;
  }
  return {};
}

Status expandServers(std::map<std::string, ServerConfig>& servers,
                     const LookupEnvFunc& lookup, const RegisterFunc& reg) {
  // Every value a reference finds may be a secret, whichever field it lands
  // in, and is offered the moment it is found: a later failure of the same
  // server must not leave it unmasked.
  LookupEnvFunc registering = [&](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> value;
    if (lookup) value = lookup(name);
    if (value) reg(*value);
    return value;
  };
  for (auto& [name, cfg] : servers) {
    // Expanded on a copy, so that a failing server keeps its record as
    // written rather than half of it expanded.
    ServerConfig expanded = cfg;
    if (Status s = expandServerConfig(expanded, registering, reg); !s) {
      return Fail(Error::Wrap(s.error(), StrCat("expand environment variables for server ",
                                                 Quote(name))));
    }
    registerServerSecrets(expanded, reg);
    cfg = std::move(expanded);
  }
  return {};
}

void registerServerSecrets(const ServerConfig& cfg, const RegisterFunc& reg) {
  registerURLSecrets(cfg.URL, reg);
  for (const auto& [name, value] : cfg.Headers) registerValueSecrets(value, reg);
  for (const auto& [name, value] : cfg.Env) registerValueSecrets(value, reg);
}

void registerValueSecrets(std::string_view v, const RegisterFunc& reg) {
  reg(v);
  std::vector<std::string_view> words;
  size_t word_start = std::string_view::npos;
  for (size_t i = 0; i < v.size();) {
    size_t len;
    char32_t c = utf8::Decode(v.substr(i), &len);
    bool space = c != utf8::kInvalid && utf8::IsSpace(c);
    if (space && word_start != std::string_view::npos) {
      words.push_back(v.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += len;
  }
  if (word_start != std::string_view::npos) words.push_back(v.substr(word_start));
  if (words.size() < 2) return;
  for (std::string_view w : words) reg(w);
}

namespace {

constexpr urls::grammar::lut_chars kPathSegmentChars =
    urls::unreserved_chars + urls::grammar::lut_chars("$&+:=@");

std::string pathSegmentEscape(std::string_view s) {
  return urls::encode(s, kPathSegmentChars);
}

std::string queryEscape(std::string_view s) {
  urls::encoding_opts opt;
  opt.space_as_plus = true;
  return urls::encode(s, urls::unreserved_chars, opt);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component decoded ("+" is a blank), or nullopt when a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A password decoded as libcurl decodes it before sending it: "%" and two
// hexadecimal digits is that byte, anything else stays as written.
std::string lenientUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    int hi = s[i] == '%' && i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
    if (lo < 0) {
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

}  // namespace

void registerURLSecrets(std::string_view url, const RegisterFunc& reg) {
  if (url.empty()) return;
  // Read leniently: libcurl connects to many texts that a strict reader
  // refuses, and their secrets must be masked all the same.
  URLSplit parts = SplitURL(url);
  if (parts.password) {
    // A password shows up in messages in any of these spellings: decoded in
    // our own texts, encoded when a library prints a URL it rebuilt, and as
    // written when a server quotes the request.
    std::string decoded = lenientUnescape(*parts.password);
    std::string in_path = pathSegmentEscape(decoded);
    std::string in_query = queryEscape(decoded);
    reg(decoded);
    reg(in_path);
    reg(in_query);
    std::string_view written = *parts.password;
    if (written != decoded && written != in_path && written != in_query) reg(written);
  }
  if (!parts.query) return;
  std::string_view query = *parts.query;
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      reg(value);
      if (std::optional<std::string> decoded = queryUnescape(value)) reg(*decoded);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
}

void registerSecret(logging::Logger& logger, std::string_view s) {
  if (s.size() >= minSecretLen) logger.RegisterSecret(s);
}

}  // namespace tavrik::config
