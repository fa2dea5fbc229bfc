#include "config/internal/expand.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrik::config {
namespace {

using Env = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

LookupEnvFunc lookupIn(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Records every value offered for registration, in order, before any length
// rule applies.
struct Recorder {
  Strings offered;
  RegisterFunc func() {
    return [this](std::string_view s) { offered.emplace_back(s); };
  }
};

TEST(Expand, References) {
  struct Case {
    const char* name;
    std::string s;
    Env env;
    std::string want;  // the expansion, or the error's text when wantErr
    bool wantErr = false;
  };
  const Case cases[] = {
      {"no reference", "plain $HOME text}", {}, "plain $HOME text}"},
      {"empty", "", {}, ""},
      {"set", "${API_TOKEN}", {{"API_TOKEN", "tok"}}, "tok"},
      {"unset", "${API_TOKEN}", {}, R"(unset variable "API_TOKEN" with no default)", true},
      {"set to empty", "${API_TOKEN}", {{"API_TOKEN", ""}}, ""},
      {"empty default, unset", "${API_TOKEN:-}", {}, ""},
      {"default for empty value", "${PORT:-8080}", {{"PORT", ""}}, "8080"},
      {"value wins over default", "${PORT:-8080}", {{"PORT", "9"}}, "9"},
      {"default holds :-", "${X:-a:-b}", {}, "a:-b"},
      {"dollar before reference", "$${HOME}", {{"HOME", "/home/u"}}, "$/home/u"},
      {"several references", "${A}/${B}:${A}", {{"A", "1"}, {"B", "2"}}, "1/2:1"},
      {"text around", "http://${HOST}:${PORT:-80}/x", {{"HOST", "h"}}, "http://h:80/x"},
      {"underscore and digits", "${_x9}", {{"_x9", "v"}}, "v"},
      {"default ends at first brace", "${A:-${B}}", {}, "${B}"},
      {"value is not expanded again", "${V}", {{"V", "${W}"}, {"W", "no"}}, "${W}"},
      {"leading digit", "${1X}", {}, R"(malformed variable reference "${1X}" in "${1X}")", true},
      {"dash", "a ${X-Y} b", {}, R"(malformed variable reference "${X-Y}" in "a ${X-Y} b")", true},
      {"dot", "${X.Y}", {}, R"(malformed variable reference "${X.Y}" in "${X.Y}")", true},
      {"empty name", "${}", {}, R"(malformed variable reference "${}" in "${}")", true},
      {"empty name with default", "${:-x}", {},
       R"(malformed variable reference "${:-x}" in "${:-x}")", true},
      {"assign default", "${X:=y}", {}, R"(malformed variable reference "${X:=y}" in "${X:=y}")",
       true},
      {"unterminated", "pre ${X", {}, R"(unterminated "${" reference in "pre ${X")", true},
      {"unterminated after a good one", "${A}${", {{"A", "v"}},
       R"(unterminated "${" reference in "${A}${")", true},
      {"message quotes the written value", "a\"\n${", {},
       R"(unterminated "${" reference in "a\"\n${")", true},
      {"first failure in text order", "${1}${MISSING}", {},
       R"(malformed variable reference "${1}" in "${1}${MISSING}")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = expand(c.s, lookupIn(c.env));
    if (c.wantErr) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_EQ(got.error().cause(), nullptr);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SplitRef, SplitsAtTheFirstSeparator) {
  VarRef r = splitRef("A:-b:-c");
  EXPECT_EQ(r.name, "A");
  EXPECT_EQ(r.def, "b:-c");
  EXPECT_TRUE(r.hasDefault);
  r = splitRef("A:-");
  EXPECT_EQ(r.def, "");
  EXPECT_TRUE(r.hasDefault);
  r = splitRef("A:b");
  EXPECT_EQ(r.name, "A:b");
  EXPECT_FALSE(r.hasDefault);
}

TEST(ExpandServerConfig, ExpandsEveryFieldButNamesAndHints) {
  Env env{{"H", "host"}, {"T", "tok"}, {"D", "/dir"}};
  ServerConfig cfg;
  cfg.Command = "${D}/bin";
  cfg.Args = {"-a", "${T}"};
  cfg.Env = {{"${T}", "${T}"}};
  cfg.Cwd = "${D}";
  cfg.URL = "http://${H}/";
  cfg.Type = "${T}";
  cfg.Transport = "${T}";
  cfg.Headers = {{"${H}", "Bearer ${T}"}};
  Recorder rec;
  ASSERT_TRUE(expandServerConfig(cfg, lookupIn(env), rec.func()));
  EXPECT_EQ(cfg.Command, "/dir/bin");
  EXPECT_EQ(cfg.Args, (Strings{"-a", "tok"}));
  EXPECT_EQ(cfg.Env, (Env{{"${T}", "tok"}}));
  EXPECT_EQ(cfg.Cwd, "/dir");
  EXPECT_EQ(cfg.URL, "http://host/");
  EXPECT_EQ(cfg.Type, "${T}");
  EXPECT_EQ(cfg.Transport, "${T}");
  EXPECT_EQ(cfg.Headers, (Env{{"${H}", "Bearer tok"}}));
  EXPECT_TRUE(rec.offered.empty());
}

TEST(ExpandServerConfig, NamesTheFailingFieldAndOffersWrittenSecrets) {
  struct Case {
    const char* name;
    ServerConfig cfg;
    std::string want;
    Strings offered;  // what is offered because the value failed
  };
  const std::string unset = R"(unset variable "NOPE" with no default)";
  const Case cases[] = {
      {"command", {.Command = "${NOPE}"}, "command: " + unset, {}},
      {"third argument", {.Args = {"a", "${OK}", "${NOPE}"}}, "args[2]: " + unset, {}},
      {"environment entry", {.Env = {{"TOKEN", "x${NOPE}"}}}, R"(env["TOKEN"]: )" + unset,
       {"x${NOPE}"}},
      {"cwd", {.Cwd = "${NOPE"}, R"(cwd: unterminated "${" reference in "${NOPE")", {}},
      {"url", {.URL = "http://h/?k=${1}"},
       R"(url: malformed variable reference "${1}" in "http://h/?k=${1}")",
       {"http://h/?k=${1}"}},
      {"header", {.Headers = {{"Authorization", "Bearer ${NOPE}"}}},
       R"(headers["Authorization"]: )" + unset, {"Bearer ${NOPE}"}},
      {"command before args", {.Command = "${NOPE}", .Args = {"${1}"}}, "command: " + unset, {}},
      {"env before cwd before url before headers",
       {.Env = {{"E", "${NOPE}"}}, .Cwd = "${1}", .URL = "${2}", .Headers = {{"H", "${3}"}}},
       R"(env["E"]: )" + unset, {"${NOPE}"}},
      {"cwd before url", {.Cwd = "${NOPE}", .URL = "${2}"}, "cwd: " + unset, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = c.cfg;
    Recorder rec;
    Env env{{"OK", "fine"}};
    Status s = expandServerConfig(cfg, lookupIn(env), rec.func());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    ASSERT_NE(s.error().cause(), nullptr);
    // The cause is expand's own error, unwrapped.
    EXPECT_EQ(s.error().cause()->message(), c.want.substr(c.want.find(": ") + 2));
    EXPECT_EQ(s.error().cause()->cause(), nullptr);
    EXPECT_EQ(rec.offered, c.offered);
  }
}

TEST(ExpandServers, OffersFoundValuesAndTheRecordsSecrets) {
  Env env{{"TOKEN", "t0k3n-value"}, {"BIN", "server-bin"}, {"PASS", "pa:ss"}};
  std::map<std::string, ServerConfig> servers{
      {"s",
       {.Command = "${BIN}",
        .Env = {{"E", "a b"}},
        .URL = "http://u:${PASS}@h/?q=${TOKEN}",
        .Headers = {{"Authorization", "Bearer ${TOKEN}"}}}},
  };
  Recorder rec;
  ASSERT_TRUE(expandServers(servers, lookupIn(env), rec.func()));
  // The variables as references find them (command, then url, then the
  // header), then the URL's secrets, the header values and the environment
  // values of the expanded record.
  EXPECT_EQ(rec.offered, (Strings{
                             "server-bin", "pa:ss", "t0k3n-value", "t0k3n-value",
                             "pa:ss", "pa:ss", "pa%3Ass", "t0k3n-value", "t0k3n-value",
                             "Bearer t0k3n-value", "Bearer", "t0k3n-value",
                             "a b", "a", "b",
                         }));
  EXPECT_EQ(servers["s"].URL, "http://u:pa:ss@h/?q=t0k3n-value");
}

TEST(ExpandServers, WrapsTheFailureWithTheServerName) {
  Env env{{"SECRET", "found-before-failure"}};
  std::map<std::string, ServerConfig> servers{
      {"a", {.Command = "${SECRET}"}},
      {"b", {.Command = "${SECRET}", .Args = {"${MISSING}"}}},
  };
  Recorder rec;
  Status s = expandServers(servers, lookupIn(env), rec.func());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            R"(expand environment variables for server "b": args[0]: unset variable "MISSING" with no default)");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), R"(args[0]: unset variable "MISSING" with no default)");
  // b's variable was offered when found, although b then failed.
  EXPECT_EQ(rec.offered, (Strings{"found-before-failure", "found-before-failure"}));
  EXPECT_EQ(servers["a"].Command, "found-before-failure");
  EXPECT_EQ(servers["b"].Command, "${SECRET}");
}

TEST(RegisterValueSecrets, WholeValueThenEachWordOfSeveral) {
  struct Case {
    const char* name;
    std::string v;
    Strings want;
  };
  const Case cases[] = {
      {"scheme and credential", "Bearer abc123secret", {"Bearer abc123secret", "Bearer", "abc123secret"}},
      {"one word", "abc123secret", {"abc123secret"}},
      {"one word padded", "  secret \t", {"  secret \t"}},
      {"runs of mixed blanks", "a \t\r\n\v\fb", {"a \t\r\n\v\fb", "a", "b"}},
      {"no-break and em space", "a\u00A0b\u2003c", {"a\u00A0b\u2003c", "a", "b", "c"}},
      {"next line", "a\u0085b", {"a\u0085b", "a", "b"}},
      {"zero-width space is no white space", "a\u200Bb c", {"a\u200Bb c", "a\u200Bb", "c"}},
      {"invalid bytes are words", "\xFF \xFE", {"\xFF \xFE", "\xFF", "\xFE"}},
      {"empty", "", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    registerValueSecrets(c.v, rec.func());
    EXPECT_EQ(rec.offered, c.want);
  }
}

TEST(RegisterURLSecrets, PasswordFormsAndQueryValues) {
  struct Case {
    const char* name;
    std::string url;
    Strings want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"plain password", "https://user:hunter22pw@host:8443/p",
       {"hunter22pw", "hunter22pw", "hunter22pw"}},
      {"encoded password", "http://u:a%2Fb%3Fc%20d@h/",
       {"a/b?c d", "a%2Fb%3Fc%20d", "a%2Fb%3Fc+d"}},
      {"path-segment set kept", "http://u:$&+=@h/", {"$&+=", "$&+=", "%24%26%2B%3D"}},
      {"plus stays plus", "http://u:a+b@h", {"a+b", "a+b", "a%2Bb"}},
      {"upper-case hex", "http://u:%c3%bc,;@h",
       {"\xC3\xBC,;", "%C3%BC%2C%3B", "%C3%BC%2C%3B", "%c3%bc,;"}},
      {"colon in password", "http://u:a:b@h", {"a:b", "a:b", "a%3Ab"}},
      {"unescaped @ belongs to the password", "http://u:p@ss@h/", {"p@ss", "p@ss", "p%40ss"}},
      {"empty password", "http://u:@h/", {"", "", ""}},
      {"no password", "http://user@h/", {}},
      {"network-path reference", "//u:pw@h/x", {"pw", "pw", "pw"}},
      // Without ":/" libcurl takes no scheme and guesses one: "mailto" is
      // the user name.
      {"no scheme", "mailto:u:pw@h", {"u:pw", "u:pw", "u%3Apw"}},
      {"query values",
       "https://h/x?token=abc%20def&flag&name=a+b&k=%zz&=v;x=y&e=#frag?q=1",
       {"abc%20def", "abc def", "a+b", "a b", "%zz", "v;x=y", "v;x=y", "", ""}},
      {"text after the first =", "http://h/?a=1=2", {"1=2", "1=2"}},
      {"query taken as written", "http://h/?t=a b|c", {"a b|c", "a b|c"}},
      {"truncated escape", "http://h/?t=ab%4", {"ab%4"}},
      {"relative reference", "a/b?x=y", {"y", "y"}},
      {"password and query", "http://u:pw@h/?k=v", {"pw", "pw", "pw", "v", "v"}},
      // Texts that no strict reader accepts: libcurl sends many of them, so
      // their secrets are found all the same.
      {"invalid port", "http://u:pw@h:abc/?token=abcdefgh",
       {"pw", "pw", "pw", "abcdefgh", "abcdefgh"}},
      {"port with letters", "http://h:80x/?token=abcdefgh", {"abcdefgh", "abcdefgh"}},
      {"bad escape in password", "http://u:p%zz@h/?token=abcdefgh",
       {"p%zz", "p%25zz", "p%25zz", "abcdefgh", "abcdefgh"}},
      {"bad escape kept, good one decoded", "http://u:%41%zz@h/",
       {"A%zz", "A%25zz", "A%25zz", "%41%zz"}},
      {"blank in user information", "http://u:p w@h/?token=abcdefgh",
       {"p w", "p%20w", "p+w", "abcdefgh", "abcdefgh"}},
      {"braces and bar in the path", "http://u:pw@h/mcp/{id}|x?token=abcdefgh",
       {"pw", "pw", "pw", "abcdefgh", "abcdefgh"}},
      {"non-ASCII host", "http://u:pw@h\xC3\xA9/?token=abcdefgh",
       {"pw", "pw", "pw", "abcdefgh", "abcdefgh"}},
      {"IPv6 zone id", "http://u:pw@[fe80::1%eth0]:8/?token=abcdefgh",
       {"pw", "pw", "pw", "abcdefgh", "abcdefgh"}},
      {"control character", "http://h/?token=abc\x01" "defgh",
       {"abc\x01" "defgh", "abc\x01" "defgh"}},
      {"delete character", "http://h/\x7F?token=abcdefgh", {"abcdefgh", "abcdefgh"}},
      {"unclosed IPv6 host", "http://[::1/?token=abcdefgh", {"abcdefgh", "abcdefgh"}},
      {"bad escape in host", "http://h%zz/?token=abcdefgh", {"abcdefgh", "abcdefgh"}},
      {"digit first in the scheme", "1http://u:pw@h/?token=abcdefgh",
       {"pw", "pw", "pw", "abcdefgh", "abcdefgh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    registerURLSecrets(c.url, rec.func());
    EXPECT_EQ(rec.offered, c.want);
  }
}

TEST(RegisterSecret, OnlyValuesOfEightBytesOrMore) {
  logging::Logger logger([](std::string_view) {}, false);
  registerSecret(logger, "1234567");
  registerSecret(logger, "abcdefgh");
  registerSecret(logger, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");  // 4 letters, 8 bytes
  registerSecret(logger, "");
  EXPECT_EQ(logger.Redact("1234567 abcdefgh \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "1234567 ***REDACTED*** ***REDACTED***");
}

}  // namespace
}  // namespace tavrik::config
