// The choice of a server's transport kind from its command, its URL and its
// two optional hints. Load checks it once for every server; the connection
// layer asks again each time it builds a transport, so it must stay a pure
// function of the record.

#include <optional>
#include <string>

#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"

namespace tavrik::config {

namespace {

struct Spelling {
  std::string_view text;
  Kind kind;
};
constexpr Spelling kSpellings[] = {
    {"stdio", kStdio},
    {"http", kHTTP},
    {"streamable-http", kHTTP},
    {"sse", kSSE},
};

// `s` lower-cased by Unicode's rules, or nullopt when the result would not
// be all ASCII. Every accepted spelling is ASCII, so a text that lower-cases
// to anything else cannot match one, and only the characters whose
// lower-case form is ASCII need their mapping: A-Z, U+0130 (capital I with
// dot above, whose simple lower-case mapping is "i") and U+212A (Kelvin sign,
// "k").
std::optional<std::string> lowerASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = utf8::Decode(s.substr(i), &len);
    i += len;
    if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    } else if (c == 0x0130) {
      c = 'i';
    } else if (c == 0x212A) {
      c = 'k';
    } else if (c >= 0x80) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

struct Canonical {
  Kind kind;
  bool ok = false;
  bool set = false;
};

// White space is not trimmed: " http" is a hint that names no transport.
Canonical canonicalKind(std::string_view hint) {
  if (hint.empty()) return {};
  std::optional<std::string> lower = lowerASCII(hint);
  if (lower) {
    for (const Spelling& s : kSpellings) {
      if (*lower == s.text) return {s.kind, true, true};
    }
  }
  return {{}, false, true};
}

Error unsupported(std::string_view hint, std::string_view key) {
  return Error(StrCat("unsupported transport ", Quote(hint), " in ", Quote(key)));
}

// The kind that `type` and `transport` agree on, nullopt when neither is
// set, or the reason they name no kind.
Result<std::optional<Kind>> hintedKind(const ServerConfig& cfg) {
  Canonical type = canonicalKind(cfg.Type);
  if (type.set && !type.ok) return Fail(unsupported(cfg.Type, "type"));
  Canonical transport = canonicalKind(cfg.Transport);
  if (transport.set && !transport.ok) return Fail(unsupported(cfg.Transport, "transport"));
  if (type.set && transport.set) {
    if (type.kind != transport.kind) {
      return Fail(StrCat("conflicting transport hints: type=", Quote(cfg.Type),
                         " transport=", Quote(cfg.Transport)));
    }
    return type.kind;
  }
  if (type.set) return type.kind;
  if (transport.set) return transport.kind;
  return std::nullopt;
}

Error requiresField(Kind kind, std::string_view field) {
  return Error(StrCat("transport ", Quote(kind), " requires ", Quote(field), " to be set"));
}

}  // namespace

Result<Kind> ServerConfig::TransportKind() const {
  Result<std::optional<Kind>> hint = hintedKind(*this);
  if (!hint) return Fail(hint.error());
  if (!Command.empty() && !URL.empty()) {
    return Fail(StrCat("ambiguous server config: both ", Quote("command"), " and ",
                       Quote("url"), " are set"));
  }
  if (*hint == kHTTP || *hint == kSSE) {
    if (URL.empty()) return Fail(requiresField(**hint, "url"));
    return **hint;
  }
  if (*hint == kStdio) {
    if (Command.empty()) return Fail(requiresField(kStdio, "command"));
    return kStdio;
  }
  if (!Command.empty()) return kStdio;
  if (!URL.empty()) return kHTTP;
  return Fail(StrCat("cannot determine transport: neither ", Quote("command"), " nor ",
                     Quote("url"), " is set"));
}

}  // namespace tavrik::config
