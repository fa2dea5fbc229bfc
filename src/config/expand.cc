#include "config/internal/expand.h"

#include <optional>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include "base/quote.h"
#include "base/strings.h"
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

bool isSchemeChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Where the authority of `ref` (a reference without query and fragment)
// begins, or npos when it has none.
size_t authorityStart(std::string_view ref) {
  if (ref.starts_with("//")) return 2;
  size_t i = 0;
  while (i < ref.size() && isSchemeChar(ref[i], i == 0)) i++;
  if (i == 0 || i >= ref.size() || ref[i] != ':') return std::string_view::npos;
  if (ref.substr(i + 1).starts_with("//")) return i + 3;
  return std::string_view::npos;
}

struct URLParts {
  std::optional<std::string> password;  // decoded; present when ":" is
  std::string_view rawQuery;
};

// The password and the raw query of a URL reference, or nullopt when `text`
// is none.
//
// The query is cut off before Boost.URL sees the rest: it is taken as
// written, and a value in it that fails to decode must still be found.
// The user information ends at the authority's last "@", so an "@" written
// unescaped inside a password counts as part of it (it is escaped before
// parsing) instead of cutting the password short and leaving its tail in
// clear.
std::optional<URLParts> splitURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  std::string_view rest = text;
  std::string_view fragment;
  bool hasFragment = false;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    hasFragment = true;
    rest = rest.substr(0, hash);
  }
  URLParts parts;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  std::string ref(rest);
  if (size_t start = authorityStart(rest); start != std::string_view::npos) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    size_t at = rest.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      ref = std::string(rest.substr(0, start));
      for (char c : rest.substr(start, at)) {
        if (c == '@') {
          ref.append("%40");
        } else {
          ref.push_back(c);
        }
      }
      ref.append(rest.substr(start + at));
    }
  }
  if (hasFragment) ref.append("#").append(fragment);

  auto parsed = urls::parse_uri_reference(ref);
  if (!parsed) return std::nullopt;
  // Boost.URL 1.81 reads "http://h:abc/" as host "h" and path "abc/",
  // although a path after an authority must be empty or begin with "/":
  // such a text has an invalid port (or stray characters after the host).
  if (parsed->has_authority()) {
    std::string_view path = parsed->encoded_path();
    if (!path.empty() && path.front() != '/') return std::nullopt;
  }
  if (parsed->has_password()) parts.password = parsed->password();
  return parts;
}

}  // namespace

void registerURLSecrets(std::string_view url, const RegisterFunc& reg) {
  if (url.empty()) return;
  std::optional<URLParts> parts = splitURL(url);
  if (!parts) return;
  if (parts->password) {
    // A password shows up in messages in any of these spellings: decoded in
    // our own texts, encoded when a library prints a URL it rebuilt.
    reg(*parts->password);
    reg(pathSegmentEscape(*parts->password));
    reg(queryEscape(*parts->password));
  }
  std::string_view query = parts->rawQuery;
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
