/*
 * Runs a table of server records through ServerConfig::TransportKind and compares one string for
 * each: the chosen kind, or the full error text. Rows with more than one fault pin the order of
 * the checks: both hints are validated, then compared with each other, then command and URL are
 * checked for being set together, and last comes the field that the hint needs. Without a hint,
 * the one field that is set decides.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace tavrik::config {
namespace {

TEST(TransportKind, DecisionTable) {
  struct Case {
    const char* name;
    // An empty string in this or the next three columns means that the field is not set, which is
    // how TransportKind and canonicalKind test it.
    const char* command;
    const char* url;
    const char* type;
    const char* transport;
    const char* want;  // the kind, or the error's text
  };
  const Case cases[] = {
      // No hint.
      {"command only", "srv", "", "", "", "stdio"},
      {"url only", "", "http://h/mcp", "", "", "http"},
      {"neither", "", "", "", "",
       R"(cannot determine transport: neither "command" nor "url" is set)"},
      {"both", "srv", "http://h/", "", "",
       R"(ambiguous server config: both "command" and "url" are set)"},
      // Both set: the hint does not matter.
      {"both with stdio hint", "srv", "http://h/", "stdio", "",
       R"(ambiguous server config: both "command" and "url" are set)"},
      {"both with sse hint", "srv", "http://h/", "", "sse",
       R"(ambiguous server config: both "command" and "url" are set)"},
      // A stdio hint.
      {"stdio with command", "srv", "", "stdio", "", "stdio"},
      {"stdio with url only", "", "http://h/", "stdio", "",
       R"(transport "stdio" requires "command" to be set)"},
      {"stdio with neither", "", "", "", "STDIO",
       R"(transport "stdio" requires "command" to be set)"},
      // http and sse hints.
      {"http with url", "", "http://h/", "http", "", "http"},
      {"streamable-http with url", "", "http://h/", "streamable-http", "", "http"},
      {"sse with url", "", "http://h/", "", "sse", "sse"},
      {"http with command only", "srv", "", "http", "",
       R"(transport "http" requires "url" to be set)"},
      {"http with neither", "", "", "http", "", R"(transport "http" requires "url" to be set)"},
      {"sse with command only", "srv", "", "", "SSE",
       R"(transport "sse" requires "url" to be set)"},
      {"sse with neither", "", "", "sse", "", R"(transport "sse" requires "url" to be set)"},
      {"canonical kind in the message", "", "", "Streamable-HTTP", "",
       R"(transport "http" requires "url" to be set)"},
      // Letter case and agreement of the two hints.
      {"mixed case", "", "http://h/", "Streamable-HTTP", "http", "http"},
      {"same kind twice", "srv", "", "stdio", "Stdio", "stdio"},
      {"dotted capital I lower-cases to i", "srv", "", "STD\u0130O", "", "stdio"},
      {"conflict", "", "http://h/", "sse", "http",
       R"(conflicting transport hints: type="sse" transport="http")"},
      {"conflict keeps the texts as written", "", "http://h/", "SSE", "Streamable-Http",
       R"(conflicting transport hints: type="SSE" transport="Streamable-Http")"},
      // Unsupported hints come first, type before transport.
      {"leading blank in type", "", "http://h/", " http", "",
       R"(unsupported transport " http" in "type")"},
      {"unknown transport", "srv", "", "", "websocket",
       R"(unsupported transport "websocket" in "transport")"},
      {"unsupported before ambiguous", "srv", "http://h/", "", "grpc",
       R"(unsupported transport "grpc" in "transport")"},
      {"type checked before transport", "", "", "x", "y",
       R"(unsupported transport "x" in "type")"},
      {"unsupported before conflict", "", "http://h/", "sse", "bad",
       R"(unsupported transport "bad" in "transport")"},
      {"near miss", "", "http://h/", "streamable_http", "",
       R"(unsupported transport "streamable_http" in "type")"},
      {"non-ASCII letter", "", "http://h/", "\u0455se", "",
       "unsupported transport \"\u0455se\" in \"type\""},
      {"quoted with escapes", "", "http://h/", "a\"b\n", "",
       R"(unsupported transport "a\"b\n" in "type")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row keeps the fields of one row from reaching the next.
    ServerConfig cfg;
    cfg.Command = c.command;
    cfg.URL = c.url;
    cfg.Type = c.type;
    cfg.Transport = c.transport;
    Result<Kind> kind = cfg.TransportKind();
    // Both outcomes share one column without confusion, since no error text equals a kind's name.
    std::string got = kind ? std::string(*kind) : kind.error().message();
    EXPECT_EQ(got, c.want);
    if (!kind) {
      // A failure found in the hints passes through Fail a second time in TransportKind; it must
      // come out as the same plain error, not wrapped as the cause of another.
      EXPECT_EQ(kind.error().cause(), nullptr);
    }
  }
}

}  // namespace
}  // namespace tavrik::config
