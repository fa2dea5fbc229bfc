/*
 * Checks Load from end to end against real files. A test writes JSON to a file in its own
 * temporary directory, loads it with variables looked up in a map and with a logger whose lines
 * are captured, and then compares the records, the exact error text, the warnings or what the
 * logger masks. Variables have to be set before the load that uses them. Captured lines and
 * registered secrets build up across the loads of one test, while the next test starts with a new
 * fixture. Most tests run a table of named cases, whose name is put in the trace so that a failure
 * tells which row it came from.
 */
#include "config/config.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace tavrik::config {
namespace {

using Env = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// Each test runs in a fresh temporary directory, so that messages name the
// file as "c.json" whatever the directory.
class LoadTest : public ::testing::Test {
 protected:
  // The current directory belongs to the whole process, so two of these tests cannot run at the
  // same time in one process; separate processes are kept apart by their differing directories.
  void SetUp() override {
    std::random_device random;
    // The loop ends once dir_ is set. create_directory returns false when the directory is already
    // there, so a name left by another run is passed over for a new random one instead of being
    // shared, and 100 failed attempts end the test rather than looping forever.
    for (int attempt = 0; dir_.empty(); attempt++) {
      ASSERT_LT(attempt, 100) << "no fresh temporary directory";
      std::filesystem::path p = std::filesystem::temp_directory_path() /
                                ("tavrik-config-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(p)) dir_ = p;
    }
    // The old directory has to be saved before the switch, since TearDown goes back to it. After
    // the switch the relative names given to WriteFile and Load both resolve inside dir_.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it: Windows refuses to remove a process's current
    // directory, and elsewhere the next SetUp would ask for a current path that no longer exists.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  // Binary mode keeps "\n" from becoming "\r\n" on Windows, which would shift the byte offsets
  // that ParseFailures expects. The length comes from the view, so text with NUL bytes is written
  // whole, and truncation lets a loop reuse one file name. A failed ASSERT here ends just this
  // helper, not the test that called it.
  void WriteFile(const std::string& name, std::string_view text) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    ASSERT_TRUE(f.good());
  }

  // The returned function reads env_ when it is called, not when it is made, and must not outlive
  // the fixture. A name missing from the map gives nullopt, while a name mapped to "" gives an
  // empty string, so tests can tell an unset variable from an empty one.
  LookupEnvFunc lookup() {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }

  // Inside the fixture this name hides the free function config::LoadText, so the tests that use
  // it go through a file on disk and Load, and their messages carry the path "c.json".
  Result<Config> LoadText(std::string_view text) {
    WriteFile("c.json", text);
    return Load("c.json", lookup(), &logger_);
  }

  // The full text of a failed load, or "" (and a test failure) on success.
  std::string LoadError(std::string_view text) {
    Result<Config> cfg = LoadText(text);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. On an unexpected success the caller gets "", which then fails its own
    // comparison as well.
    EXPECT_FALSE(cfg) << "loaded: " << text;
    return cfg ? "" : cfg.error().message();
  }

  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
  // The variables that Load can see; the real environment of the process is not consulted. Empty
  // unless a test assigns it.
  Env env_;
  // What logger_ wrote, oldest first, without the final newlines. Nothing clears it between loads,
  // so a test that wants the lines of one step has to clear it first.
  Strings lines_;
  // The callback holds this and appends to lines_, which is declared earlier and so is built
  // before the logger and destroyed after it. The logger also keeps the secrets registered by the
  // loads of a test, which is what the Redact checks look at.
  logging::Logger logger_{[this](std::string_view line) {
                            EXPECT_TRUE(line.ends_with("\n"));
                            lines_.emplace_back(line.substr(0, line.size() - 1));
                          },
                          false};
};

// A read failure shows the path twice: quoted in the context that Load adds, and plain in the
// cause from the file reader. The Windows path makes the difference visible, with doubled
// backslashes in the first and single ones in the second; the empty path shows as "" and then as
// nothing.
TEST_F(LoadTest, ReadFailuresNameThePathAndTheSystemError) {
  ASSERT_TRUE(std::filesystem::create_directory("sub"));
  WriteFile("file", "{}");
  struct Case {
    const char* name;
    std::string path;
    std::string want;
    std::string cause;
  };
  const Case cases[] = {
      {"missing", "missing.json",
       R"(read config file "missing.json": open missing.json: no such file or directory)",
       "open missing.json: no such file or directory"},
      {"windows path", R"(C:\cfg\mcp.json)",
       R"(read config file "C:\\cfg\\mcp.json": open C:\cfg\mcp.json: no such file or directory)",
       R"(open C:\cfg\mcp.json: no such file or directory)"},
      {"missing directory", "nodir/c.json",
       R"(read config file "nodir/c.json": open nodir/c.json: no such file or directory)",
       "open nodir/c.json: no such file or directory"},
      {"directory", "sub", R"(read config file "sub": read sub: is a directory)",
       "read sub: is a directory"},
      {"file used as a directory", "file/c.json",
       R"(read config file "file/c.json": open file/c.json: not a directory)",
       "open file/c.json: not a directory"},
      {"empty path", "", R"(read config file "": open : no such file or directory)",
       "open : no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> cfg = Load(c.path, lookup(), &logger_);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.want);
    // The cause is checked apart from the message because a caller can use it without the context.
    // ASSERT is needed here, since the next line follows the pointer.
    ASSERT_NE(cfg.error().cause(), nullptr);
    EXPECT_EQ(cfg.error().cause()->message(), c.cause);
  }
  // No text was read, so there were no keys to warn about.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LoadTest, UnreadableFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no permission bits to take away";
#else
  // Permission bits do not stop root, so under root the load would succeed and the test would fail
  // for no fault of Load.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  WriteFile("locked.json", "{}");
  // Mode 0 takes away reading but does not hinder the clean-up: removing a file depends on the
  // permissions of its directory, which are unchanged.
  ASSERT_EQ(::chmod("locked.json", 0), 0);
  Result<Config> cfg = Load("locked.json", lookup(), &logger_);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            R"(read config file "locked.json": open locked.json: permission denied)");
#endif
}

// Covers both halves of parsing, the JSON reader's own errors with their byte offsets and the
// wrong types found by readConfig and the functions under it. Both get the same "parse config
// file" context.
TEST_F(LoadTest, ParseFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // after `parse config file "c.json": `
  };
  // The rule goes by how the number is written as well as by its value: 1e3 and 1000.0 are refused
  // although both are whole, and 9223372036854775808 is refused because it is one above the
  // largest int64.
  const std::string notInt64 =
      R"(cannot read number into field "timeout" of type int64: )"
      "not an integer within the signed 64-bit range";
  // The object opens at offset 0 and the brackets start at offset 5, so the 10000th bracket is at
  // 5 + 9999 = 10004. With the object around it that bracket opens level 10001, and the expected
  // offset shows that it is the first one refused.
  std::string tooDeep = R"({"x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // An incomplete text is reported at its length, 33 for the truncated case, and a syntax error at
  // the offending byte: in the trailing comma case the comma is at 16 and the brace that may not
  // follow it at 17. The two strings holding NUL bytes are given their lengths, since otherwise
  // they would end at the first NUL. The last two rows show that reading stops at the first bad
  // value in document order, even if a later occurrence of the key would have replaced it.
  const Case cases[] = {
      {"empty", "", "incomplete JSON at offset 0"},
      {"white space only", " \n\t ", "incomplete JSON at offset 4"},
      {"top-level array", "[]", "cannot read array into the top level of type object"},
      {"top-level string", R"("mcpServers")", "cannot read string into the top level of type object"},
      {"top-level number", "42", "cannot read number into the top level of type object"},
      {"top-level boolean", "true", "cannot read boolean into the top level of type object"},
      {"comment", "// servers\n{}", "syntax error at offset 0"},
      {"block comment", "{/* c */}", "syntax error at offset 1"},
      {"trailing comma", R"({"mcpServers":{},})", "syntax error at offset 17"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "syntax error at offset 0"},
      {"two values", "{} {}", "extra data at offset 3"},
      {"truncated", R"({"mcpServers":{"a":{"command":"x")", "incomplete JSON at offset 33"},
      {"binary garbage", std::string("\x00\x01\xFF\xFE{", 5), "syntax error at offset 0"},
      {"garbage after a value", std::string("{}\x00", 3), "extra data at offset 2"},
      {"nesting beyond the limit", tooDeep, "too deep at offset 10004"},
      {"single quotes", "{'mcpServers':{}}", "syntax error at offset 1"},
      {"mcpServers array", R"({"mcpServers":[]})",
       R"(cannot read array into field "mcpServers" of type object)"},
      {"server string", R"({"mcpServers":{"s":"npx server"}})",
       R"(cannot read string into server "s" of type object)"},
      {"command number", R"({"mcpServers":{"s":{"command":5}}})",
       R"(cannot read number into field "command" of type string)"},
      {"cwd object", R"({"mcpServers":{"s":{"cwd":{}}}})",
       R"(cannot read object into field "cwd" of type string)"},
      {"url array", R"({"mcpServers":{"s":{"url":["http://h/"]}}})",
       R"(cannot read array into field "url" of type string)"},
      {"type boolean", R"({"mcpServers":{"s":{"type":true}}})",
       R"(cannot read boolean into field "type" of type string)"},
      {"transport number", R"({"mcpServers":{"s":{"transport":1}}})",
       R"(cannot read number into field "transport" of type string)"},
      {"args string", R"({"mcpServers":{"s":{"args":"-v"}}})",
       R"(cannot read string into field "args" of type array of strings)"},
      {"args element number", R"({"mcpServers":{"s":{"args":["a",null,3]}}})",
       R"(cannot read number into element 2 of field "args" of type string)"},
      {"env array", R"({"mcpServers":{"s":{"env":["A=1"]}}})",
       R"(cannot read array into field "env" of type object with string values)"},
      {"env value number", R"({"mcpServers":{"s":{"env":{"PORT":8080}}}})",
       R"(cannot read number into member "PORT" of field "env" of type string)"},
      {"header value object", R"({"mcpServers":{"s":{"headers":{"X\"":{}}}}})",
       R"(cannot read object into member "X\"" of field "headers" of type string)"},
      {"timeout fraction", R"({"mcpServers":{"s":{"timeout":2.5}}})",
       notInt64},
      {"timeout exponent", R"({"mcpServers":{"s":{"timeout":1e3}}})",
       notInt64},
      {"timeout with zero fraction", R"({"mcpServers":{"s":{"timeout":1000.0}}})",
       notInt64},
      {"timeout beyond int64", R"({"mcpServers":{"s":{"timeout":9223372036854775808}}})",
       notInt64},
      {"timeout below int64", R"({"mcpServers":{"s":{"timeout":-9223372036854775809}}})",
       notInt64},
      {"timeout huge exponent", R"({"mcpServers":{"s":{"timeout":1e999999}}})",
       notInt64},
      {"timeout string", R"({"mcpServers":{"s":{"timeout":"5000"}}})",
       R"(cannot read string into field "timeout" of type int64)"},
      {"case-insensitive key, wrong type", R"({"mcpServers":{"s":{"ARGS":{}}}})",
       R"(cannot read object into field "args" of type array of strings)"},
      {"first fault in document order",
       R"({"mcpServers":{"b":{"command":1},"a":{"url":2}}})",
       R"(cannot read number into field "command" of type string)"},
      {"wrong type in a repeated key", R"({"mcpServers":{"s":{"command":1,"command":"x"}}})",
       R"(cannot read number into field "command" of type string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadError(c.text), R"(parse config file "c.json": )" + c.want);
  }
  // A file that fails to parse gets no warnings.
  EXPECT_EQ(LoadError(R"({"unknown":1,"mcpServers":[]})"),
            R"(parse config file "c.json": cannot read array into field "mcpServers" of type object)");
  // lines_[0] is evaluated only if the check fails, when there is an element to show. The unknown
  // key in the text just loaded stays unreported because LoadText warns after readConfig has
  // succeeded.
  EXPECT_TRUE(lines_.empty()) << lines_[0];
}

TEST_F(LoadTest, ParseErrorKeepsTheReadersErrorAsCause) {
  Result<Config> cfg = LoadText("{");
  ASSERT_FALSE(cfg);
  ASSERT_NE(cfg.error().cause(), nullptr);
  EXPECT_EQ(cfg.error().cause()->message(), "incomplete JSON at offset 1");
}

TEST_F(LoadTest, EveryTruncationOfAValidFileFailsToParse) {
  const std::string text =
      R"({"mcpServers": {"a b": {"command": "npx", "args": ["-y", "s\u00e9rver"],)"
      R"( "env": {"K": "v"}, "timeout": 1500, "headers": {"H": null}}}})";
  // The whole text must load first; if it were invalid itself, the failures of its prefixes would
  // prove nothing.
  ASSERT_TRUE(LoadText(text));
  for (size_t n = 0; n < text.size(); n++) {
    SCOPED_TRACE(n);
    // Just the context is compared, so the test does not depend on which reason the reader gives
    // for each cut.
    EXPECT_TRUE(LoadError(text.substr(0, n)).starts_with(R"(parse config file "c.json": )"));
  }
}

// Values under unknown keys have to be valid JSON but are never converted, so numbers far outside
// the range of a double or an int64 do no harm there.
TEST_F(LoadTest, OddButValidJSONInUnknownKeysLoads) {
  // The nesting stays just within the limit that ParseFailures exceeds. The deeper use sits under
  // four objects (top level, mcpServers, "s" and "x"), which makes 4 + 9990 = 9994 levels.
  std::string deep(9990, '[');
  deep.append(9990, ']');
  Result<Config> cfg = LoadText(R"({"deep":)" + deep +
                                R"(,"big":[1e999999,-123456789012345678901234567890,0.1e-999999],)"
                                R"("mcpServers":{"s":{"command":"x","x":{"y":)" + deep + "}}}}");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->MCPServers.at("s").Command, "x");
  // "big" comes before "deep" although the text has them the other way round, and the top level
  // comes before the servers. The key "y" is not reported, because the check does not look inside
  // the value of an unknown field.
  EXPECT_EQ(lines_, (Strings{
                        R"(config: ignoring unknown top-level field "big")",
                        R"(config: ignoring unknown top-level field "deep")",
                        R"(config: server "s": ignoring unknown field "x")",
                    }));
}

// None of these has a server, so the checks after parsing have nothing to refuse. In the last row
// null does not erase the earlier object; the result is empty because that object was.
TEST_F(LoadTest, EmptyConfigurations) {
  const char* cases[] = {
      "null", " \n null \n", "{}", R"({"mcpServers":{}})", R"({"mcpServers":null})",
      R"({"mcpServers":{},"mcpServers":null})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<Config> cfg = LoadText(text);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_TRUE(cfg->MCPServers.empty());
  }
  EXPECT_TRUE(lines_.empty());
}

// The timeout of "local" is the largest int64, which a double cannot hold exactly, so a reader
// that went through floating point would fail here. Its two hints differ in letter case but agree,
// and both are stored as written. A timeout of 0 stays 0 in the record rather than turning into
// the default.
TEST_F(LoadTest, ReadsEveryField) {
  Result<Config> cfg = LoadText(R"({"mcpServers": {
    "local": {"command": "npx", "args": ["-y", "pkg"], "env": {"A": "1", "B": "2"},
              "cwd": "/srv", "type": "stdio", "transport": "STDIO", "timeout": 9223372036854775807},
    "remote": {"url": "http://127.0.0.1:1/mcp", "headers": {"X-A": "a"}, "type": "sse", "timeout": 0}
  }})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->MCPServers.size(), 2u);
  const ServerConfig& local = cfg->MCPServers.at("local");
  EXPECT_EQ(local.Command, "npx");
  EXPECT_EQ(local.Args, (Strings{"-y", "pkg"}));
  EXPECT_EQ(local.Env, (Env{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(local.Cwd, "/srv");
  EXPECT_EQ(local.URL, "");
  EXPECT_EQ(local.Type, "stdio");
  EXPECT_EQ(local.Transport, "STDIO");
  EXPECT_TRUE(local.Headers.empty());
  EXPECT_EQ(local.Timeout, INT64_MAX);
  const ServerConfig& remote = cfg->MCPServers.at("remote");
  EXPECT_EQ(remote.URL, "http://127.0.0.1:1/mcp");
  EXPECT_EQ(remote.Headers, (Env{{"X-A", "a"}}));
  EXPECT_EQ(remote.Type, "sse");
  EXPECT_EQ(remote.Timeout, 0);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LoadTest, FieldRules) {
  struct Case {
    const char* name;
    std::string record;  // the members of server "s"
    ServerConfig want;
  };
  const Case cases[] = {
      {"keys in any letter case",
       R"("Command":"c","ARGS":["a"],"Env":{"k":"v"},"CWD":"/d","TYPE":"Stdio",)"
       R"("tran\u017Fport":"stdio","HEADERS":{"h":"v"},"TimeOut":5)",
       {"c", {"a"}, {{"k", "v"}}, "/d", "", "Stdio", "stdio", {{"h", "v"}}, 5}},
      {"null fields are absent",
       R"("command":"c","args":null,"env":null,"cwd":null,"url":null,"type":null,)"
       R"("transport":null,"headers":null,"timeout":null)",
       {.Command = "c"}},
      {"null elements and members are empty strings",
       R"("command":"c","args":[null,"a",null],"env":{"E":null},"headers":{"H":null})",
       {.Command = "c", .Args = {"", "a", ""}, .Env = {{"E", ""}}, .Headers = {{"H", ""}}}},
      {"later string wins", R"("command":"a","command":"b")", {.Command = "b"}},
      {"later wins across spellings", R"("Command":"a","command":"b","COMMAND":"c","Command":"d")",
       {.Command = "d"}},
      {"null after a value changes nothing", R"("command":"a","command":null)", {.Command = "a"}},
      {"later array replaces", R"("command":"c","args":["a","b"],"args":["z"])",
       {.Command = "c", .Args = {"z"}}},
      {"later object replaces", R"("command":"c","env":{"A":"1","B":"2"},"Env":{"B":"3"})",
       {.Command = "c", .Env = {{"B", "3"}}}},
      {"repeated member of env", R"("command":"c","env":{"A":"1","a":"2","A":"3"})",
       {.Command = "c", .Env = {{"A", "3"}, {"a", "2"}}}},
      {"later timeout", R"("command":"c","timeout":5,"timeout":-0)", {.Command = "c"}},
      {"invalid UTF-8 reads as U+FFFD",
       "\"command\":\"c\xFF\",\"args\":[\"\xC3\"],\"env\":{\"K\xFE\":\"v\x80\"},"
       "\"headers\":{\"H\":\"\xE2\x82\"}",
       {.Command = "c\uFFFD",
        .Args = {"\uFFFD"},
        .Env = {{"K\uFFFD", "v\uFFFD"}},
        .Headers = {{"H", "\uFFFD\uFFFD"}}}},
      {"escapes are decoded", R"("command":"a\u0041\t\"\\\/")", {.Command = "aA\t\"\\/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> cfg = LoadText(R"({"mcpServers":{"s":{)" + c.record + "}}}");
    ASSERT_TRUE(cfg) << cfg.error().message();
    // Checked first because at() throws on a missing name, which would hide the reason.
    ASSERT_EQ(cfg->MCPServers.count("s"), 1u);
    const ServerConfig& got = cfg->MCPServers.at("s");
    // ServerConfig declares no equality operator, so the fields are compared one by one, which
    // also names the field that differs. A field added to the struct needs its own line here, or a
    // wrong value in it would go unnoticed.
    EXPECT_EQ(got.Command, c.want.Command);
    EXPECT_EQ(got.Args, c.want.Args);
    EXPECT_EQ(got.Env, c.want.Env);
    EXPECT_EQ(got.Cwd, c.want.Cwd);
    EXPECT_EQ(got.URL, c.want.URL);
    EXPECT_EQ(got.Type, c.want.Type);
    EXPECT_EQ(got.Transport, c.want.Transport);
    EXPECT_EQ(got.Headers, c.want.Headers);
    EXPECT_EQ(got.Timeout, c.want.Timeout);
  }
}

TEST_F(LoadTest, RepeatedServersAndServerObjects) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> want;  // server name -> command
  };
  // Keys that name fields ignore letter case, so "MCPSERVERS" replaces "mcpServers", but server
  // names are plain map keys: "a" and "A" are two servers. The refused separator is a double
  // underscore, so "a_b", "_" and even the empty name are accepted.
  const Case cases[] = {
      {"later servers object replaces",
       R"({"mcpServers":{"a":{"command":"1"}},"mcpServers":{"b":{"command":"2"}}})",
       {{"b", "2"}}},
      {"servers object under another spelling",
       R"({"mcpServers":{"a":{"command":"1"}},"MCPSERVERS":{"c":{"command":"3"}}})",
       {{"c", "3"}}},
      {"null servers object changes nothing",
       R"({"mcpServers":{"a":{"command":"1"}},"mcpServers":null})", {{"a", "1"}}},
      {"later server record replaces",
       R"({"mcpServers":{"a":{"command":"1","args":["x"]},"b":{"command":"2"},"a":{"command":"3"}}})",
       {{"a", "3"}, {"b", "2"}}},
      {"names differing in case are distinct",
       R"({"mcpServers":{"a":{"command":"1"},"A":{"command":"2"}}})", {{"A", "2"}, {"a", "1"}}},
      {"odd names are accepted",
       R"({"mcpServers":{"a_b":{"command":"1"},"a b":{"command":"2"},"":{"command":"3"},"_":{"command":"4"}}})",
       {{"", "3"}, {"_", "4"}, {"a b", "2"}, {"a_b", "1"}}},
      {"invalid UTF-8 in a name", "{\"mcpServers\":{\"s\xFF\":{\"command\":\"1\"}}}",
       {{"s\uFFFD", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> cfg = LoadText(c.text);
    ASSERT_TRUE(cfg) << cfg.error().message();
    std::map<std::string, std::string> got;
    for (const auto& [name, s] : cfg->MCPServers) got[name] = s.Command;
    EXPECT_EQ(got, c.want);
    // Matters for the repeated record, where "a" sorts first: its earlier occurrence had args and
    // the later one has none, so leftover args would show that the two had been merged.
    EXPECT_TRUE(cfg->MCPServers.begin()->second.Args.empty());
  }
}

// Byte order puts capitals before small letters, so "Alpha" precedes "zeta", and server "a"
// precedes "b" though it is written after it. "zeta" is given twice and reported once, "ARGS" and
// "Timeout" count as known, and the key inside the value of "Alpha" is not looked at.
TEST_F(LoadTest, WarnsAboutUnknownKeysInByteOrder) {
  Result<Config> cfg = LoadText(R"({
    "version": 1,
    "mcpServers": {
      "b": {"command": "x", "zeta": 1, "Alpha": {"deep": [1]}, "zeta": 2},
      "a": {"command": "y", "extra": true, "ARGS": [], "Timeout": 1}
    },
    "Comment": "top"
  })");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(lines_, (Strings{
                        R"(config: ignoring unknown top-level field "Comment")",
                        R"(config: ignoring unknown top-level field "version")",
                        R"(config: server "a": ignoring unknown field "extra")",
                        R"(config: server "b": ignoring unknown field "Alpha")",
                        R"(config: server "b": ignoring unknown field "zeta")",
                    }));
}

TEST_F(LoadTest, WarnsAboutTheServersThatAreRead) {
  // The records under a servers key in another letter case are read, so
  // their keys are checked; the servers object that a later one replaced
  // is not, nor is a server record that a later one replaced.
  Result<Config> cfg = LoadText(R"({
    "mcpServers": {"old": {"command": "x", "gone": 1}},
    "MCPServers": {"s": {"command": "x", "first": 1}, "s": {"command": "y", "second\n": 1}}
  })");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The JSON escape puts a real newline into the key, and quoting turns it back into \n, so the
  // warning remains a single line.
  EXPECT_EQ(lines_, (Strings{R"(config: server "s": ignoring unknown field "second\n")"}));
}

TEST_F(LoadTest, WarningsAreWrittenBeforeAFailingCheck) {
  // The empty url counts as not set, so "m" has no transport. "n" would fail as well, but the
  // servers are checked in name order and the first failure ends the load.
  EXPECT_EQ(LoadError(R"({"x":1,"mcpServers":{"n":null,"m":{"url":"","k":0}}})"),
            R"(invalid transport for server "m": cannot determine transport: neither "command" nor "url" is set)");
  EXPECT_EQ(lines_, (Strings{
                        R"(config: ignoring unknown top-level field "x")",
                        R"(config: server "m": ignoring unknown field "k")",
                    }));
}

// Fixes the order of the checks: names, timeouts, headers, expansion, transports, URLs. One check
// goes through all servers before the next begins, so the rows that mix two faults give the
// earlier-sorted server the fault of the later check. In the name and timeout row "a" has a
// negative timeout, yet the bad name "b__c" is what gets reported.
TEST_F(LoadTest, CheckFailures) {
  struct Case {
    const char* name;
    std::string servers;  // the members of mcpServers
    std::string want;
  };
  const std::string neither =
      R"(cannot determine transport: neither "command" nor "url" is set)";
  // The lowest int64 parses and is refused as negative, not as out of range. A url that expands to
  // nothing counts as unset, which shows that the transport is chosen on expanded values. Hints
  // are checked before the fields, so an unsupported "ws" wins over a command and url both being
  // set. In the password row the slash ends the authority at "u:pa", leaving "pa" where a port
  // belongs, and the message leaves out the URL since it holds part of a password.
  const Case cases[] = {
      {"name with separator", R"("a__b":{"command":"x"})",
       R"(invalid server name "a__b": server names must not contain "__")"},
      {"first bad name in byte order", R"("z__1":{"command":"x"},"a__2":{"command":"x"})",
       R"(invalid server name "a__2": server names must not contain "__")"},
      {"separator alone", R"("__":{"command":"x"})",
       R"(invalid server name "__": server names must not contain "__")"},
      {"three underscores", R"("a___":{"command":"x"})",
       R"(invalid server name "a___": server names must not contain "__")"},
      {"negative timeout", R"("s":{"command":"x","timeout":-5})",
       R"(invalid timeout -5 for server "s": must not be negative)"},
      {"lowest timeout", R"("s":{"command":"x","timeout":-9223372036854775808})",
       R"(invalid timeout -9223372036854775808 for server "s": must not be negative)"},
      {"bad name before negative timeout", R"("a":{"command":"x","timeout":-1},"b__c":{"command":"x"})",
       R"(invalid server name "b__c": server names must not contain "__")"},
      {"negative timeout before expansion", R"("b":{"command":"${MISSING}"},"c":{"command":"x","timeout":-1})",
       R"(invalid timeout -1 for server "c": must not be negative)"},
      {"bad name before expansion", R"("a":{"command":"${MISSING}"},"b__c":{"command":"x"})",
       R"(invalid server name "b__c": server names must not contain "__")"},
      {"expansion", R"("s":{"command":"${MISSING}"})",
       R"(expand environment variables for server "s": command: unset variable "MISSING" with no default)"},
      {"expansion of an argument", R"("s":{"command":"x","args":["a","b","${1X}"]})",
       R"(expand environment variables for server "s": args[2]: malformed variable reference "${1X}" in "${1X}")"},
      {"expansion of an environment value", R"("s":{"command":"x","env":{"TOKEN":"${MISSING}"}})",
       R"(expand environment variables for server "s": env["TOKEN"]: unset variable "MISSING" with no default)"},
      {"expansion before transport", R"("a":{},"b":{"command":"${MISSING}"})",
       R"(expand environment variables for server "b": command: unset variable "MISSING" with no default)"},
      {"null server", R"("n":null)", R"(invalid transport for server "n": )" + neither},
      {"empty server", R"("e":{})", R"(invalid transport for server "e": )" + neither},
      {"first failing transport in byte order", R"("a":{},"B":{"type":"x"})",
       R"(invalid transport for server "B": unsupported transport "x" in "type")"},
      {"url expands to nothing", R"("s":{"url":"${UNSET_URL:-}"})",
       R"(invalid transport for server "s": )" + neither},
      {"conflicting hints", R"("s":{"url":"http://h/","type":"sse","transport":"http"})",
       R"(invalid transport for server "s": conflicting transport hints: type="sse" transport="http")"},
      {"unsupported before ambiguous",
       R"("s":{"command":"x","url":"http://h/","type":"stdio","transport":"ws"})",
       R"(invalid transport for server "s": unsupported transport "ws" in "transport")"},
      {"ambiguous", R"("s":{"command":"x","url":"http://h/","type":"stdio"})",
       R"(invalid transport for server "s": ambiguous server config: both "command" and "url" are set)"},
      {"hint needs its field", R"("s":{"command":"x","transport":"SSE"})",
       R"(invalid transport for server "s": transport "sse" requires "url" to be set)"},
      {"header the HTTP client sets", R"("s":{"url":"http://h/","headers":{"content-length":"1"}})",
       R"(invalid header "content-length" for server "s": the HTTP client sets this header itself)"},
      {"negative timeout before a header", R"("a":{"url":"http://h/","headers":{"Host":"x"}},"b":{"url":"http://h/","timeout":-1})",
       R"(invalid timeout -1 for server "b": must not be negative)"},
      {"header before expansion", R"("a":{"url":"${MISSING}"},"b":{"url":"http://h/","headers":{"Host":"x"}})",
       R"(invalid header "Host" for server "b": the HTTP client sets this header itself)"},
      {"password cut short by a slash", R"("s":{"url":"http://u:pa/ss@h/"})",
       R"(invalid url for server "s": port is not a number (a "/", "?" or "#" in a user name or password must be percent-encoded))"},
      {"transport before url", R"("a":{"url":"http://h:x/"},"b":{"url":"http://h/","type":"ws"})",
       R"(invalid transport for server "b": unsupported transport "ws" in "type")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadError(R"({"mcpServers":{)" + c.servers + "}}"), c.want);
  }
}

TEST_F(LoadTest, TransportFailureKeepsItsCause) {
  Result<Config> cfg = LoadText(R"({"mcpServers":{"s":{"type":"sse"}}})");
  ASSERT_FALSE(cfg);
  ASSERT_NE(cfg.error().cause(), nullptr);
  EXPECT_EQ(cfg.error().cause()->message(), R"(transport "sse" requires "url" to be set)");
  // The chain ends here: the error from TransportKind is the fault itself and wraps nothing
  // further.
  EXPECT_EQ(cfg.error().cause()->cause(), nullptr);
}

TEST_F(LoadTest, HoldsExpandedValues) {
  // PORT is set but empty, and ${PORT:-8080} below still gives 8080, so the ":-" form treats an
  // empty variable like an unset one.
  env_ = {{"HOME", "/home/u"}, {"PORT", ""}, {"TOKEN", "t"}};
  Result<Config> cfg = LoadText(R"({"mcpServers":{
    "local":{"command":"${HOME}/bin/srv","args":["$HOME","$${HOME}","a}b"],
             "env":{"${TOKEN}":"${TOKEN:-none}"},"cwd":"${HOME}","type":"${TOKEN}x",
             "transport":"stdio"},
    "remote":{"url":"http://127.0.0.1:${PORT:-8080}/mcp","headers":{"X":"${TOKEN}"},"type":"http"}
  }})");
  ASSERT_FALSE(cfg);  // the type hint is not expanded
  EXPECT_EQ(cfg.error().message(),
            R"(invalid transport for server "local": unsupported transport "${TOKEN}x" in "type")");

  // The same records without the hints of "local", so that the load gets past the transport check
  // and the values can be seen.
  cfg = LoadText(R"({"mcpServers":{
    "local":{"command":"${HOME}/bin/srv","args":["$HOME","$${HOME}","a}b"],
             "env":{"${TOKEN}":"${TOKEN:-none}"},"cwd":"${HOME}"},
    "remote":{"url":"http://127.0.0.1:${PORT:-8080}/mcp","headers":{"X":"${TOKEN}"},"type":"http"}
  }})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const ServerConfig& local = cfg->MCPServers.at("local");
  EXPECT_EQ(local.Command, "/home/u/bin/srv");
  // A reference needs braces, so "$HOME" stays as it is. A doubled dollar is no escape: the first
  // "$" is kept and ${HOME} after it is expanded. A closing brace on its own is ordinary text.
  EXPECT_EQ(local.Args, (Strings{"$HOME", "$/home/u", "a}b"}));
  // Expansion changes the values of env but not its keys, so the key is still the text of the
  // reference.
  EXPECT_EQ(local.Env, (Env{{"${TOKEN}", "t"}}));
  EXPECT_EQ(local.Cwd, "/home/u");
  const ServerConfig& remote = cfg->MCPServers.at("remote");
  EXPECT_EQ(remote.URL, "http://127.0.0.1:8080/mcp");
  EXPECT_EQ(remote.Headers, (Env{{"X", "t"}}));
}

TEST_F(LoadTest, RegistersSecrets) {
  // The lengths lie on both sides of the 8 bytes from which a value is masked: SHORT has 7 bytes
  // and stays readable, while the 9 bytes of CMDVAR are hidden. The literal env values of 7 and 8
  // bytes in the text below test the same border.
  env_ = {{"TOKEN", "abcdef123456"}, {"CMDVAR", "cmd-var-8"}, {"SHORT", "7-bytes"}};
  Result<Config> cfg = LoadText(R"({"mcpServers":{
    "local":{"command":"${CMDVAR}","args":["${SHORT}"],"env":{"A":"1234567","B":"12345678"}},
    "api":{"url":"https://h/?api_key=abc%2Bdef12&flag-value-long&name=shortv&q=x+y+zzzzzz",
           "headers":{"Authorization":"Bearer ${TOKEN}"}},
    "cred":{"url":"https://user:a%2Fb%3Fc@h/mcp"},
    "lenient":{"url":"http://h/mcp/{id}?token=abcdefghij"}
  }})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      // A header value and the credential after its scheme word.
      {"Authorization: Bearer abcdef123456", "Authorization: ***REDACTED***"},
      {"token abcdef123456", "token ***REDACTED***"},
      {"Bearer x", "Bearer x"},
      // Variables found by references, whichever field they are in.
      {"cmd-var-8", "***REDACTED***"},
      {"7-bytes", "7-bytes"},
      // Environment values of 8 bytes or more.
      {"1234567 12345678", "1234567 ***REDACTED***"},
      // Query values as written and decoded; never names or pieces without "=".
      {"abc%2Bdef12 abc+def12", "***REDACTED*** ***REDACTED***"},
      {"x+y+zzzzzz x y zzzzzz", "***REDACTED*** ***REDACTED***"},
      {"api_key flag-value-long shortv", "api_key flag-value-long shortv"},
      // A short password whose encoded forms are long enough.
      {"a/b?c a%2Fb%3Fc", "a/b?c ***REDACTED***"},
      // A URL that only a lenient reader accepts still has its secrets found.
      {"abcdefghij", "***REDACTED***"},
      // User names and hosts are not secret.
      {"user h", "user h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Redact is called directly, so this tests what the load registered without writing a log
    // line. Where a header value and the credential within it are both registered, the whole value
    // gives way to a single mask.
    EXPECT_EQ(logger_.Redact(c.text), c.want);
  }
}

// The error returned by Load still holds the value as written; the mask is applied when the logger
// writes the line. That works because the written value is registered even though its expansion
// fails.
TEST_F(LoadTest, FailureLineShowsTheMaskForLongWrittenValues) {
  struct Case {
    const char* name;
    std::string servers;
    std::string want;  // the error line as the Logger writes it
  };
  // The same 8-byte border applies to text quoted in errors. "key-${TOKEN" has 11 bytes and is
  // masked, "a${B" has 4 and is shown. In the url row the URL is masked as a whole, but the 7-byte
  // reference "${1bad}" stays readable. In the env row the reference is the entire value, so it is
  // masked in both places.
  const Case cases[] = {
      {"long header value",
       R"("s":{"url":"http://h/","headers":{"X-Api-Key":"key-${TOKEN"}})",
       R"(expand environment variables for server "s": headers["X-Api-Key"]: unterminated "${" reference in "***REDACTED***")"},
      {"short header value", R"("s":{"url":"http://h/","headers":{"K":"a${B"}})",
       R"(expand environment variables for server "s": headers["K"]: unterminated "${" reference in "a${B")"},
      {"long url", R"("s":{"url":"http://h/?k=${1bad}"})",
       R"(expand environment variables for server "s": url: malformed variable reference "${1bad}" in "***REDACTED***")"},
      {"long environment value", R"("s":{"command":"x","env":{"E":"${bad-name}"}})",
       R"(expand environment variables for server "s": env["E"]: malformed variable reference "***REDACTED***" in "***REDACTED***")"},
      {"a command is not secret", R"("s":{"command":"long-command${"})",
       R"(expand environment variables for server "s": command: unterminated "${" reference in "long-command${")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = LoadError(R"({"mcpServers":{)" + c.servers + "}}");
    // Drops the line written for the previous case, so that the comparison sees one line.
    lines_.clear();
    logger_.Errorf(err);
    EXPECT_EQ(lines_, Strings{c.want});
  }
}

TEST_F(LoadTest, SecretsFoundBeforeAFailureStayRegistered) {
  // Secrets are registered while the servers are expanded, not after the load has succeeded;
  // otherwise an error logged about a failed load could show them.
  env_ = {{"FIRST", "first-secret"}, {"SECOND", "second-secret"}};
  // Servers are expanded in name order: a succeeds, b finds SECOND and then
  // fails on a later field.
  std::string err = LoadError(R"({"mcpServers":{
    "a":{"url":"http://h/?t=${FIRST}"},
    "b":{"command":"${SECOND}","cwd":"${MISSING}"}
  }})");
  EXPECT_EQ(err,
            R"(expand environment variables for server "b": cwd: unset variable "MISSING" with no default)");
  EXPECT_EQ(logger_.Redact("first-secret second-secret"), "***REDACTED*** ***REDACTED***");
}

TEST_F(LoadTest, WithoutALoggerLoadsTheSameAndRegistersNothing) {
  env_ = {{"TOKEN", "abcdef123456"}};
  WriteFile("c.json", R"({"x":1,"mcpServers":{"s":{"url":"http://h/","headers":{"A":"Bearer ${TOKEN}"}}}})");
  // A null logger turns off warnings and registration but not expansion. logger_ is left out of
  // this load, so the checks below find no warning about "x" in lines_ and the token unmasked.
  Result<Config> cfg = Load("c.json", lookup(), nullptr);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->MCPServers.at("s").Headers.at("A"), "Bearer abcdef123456");
  EXPECT_EQ(logger_.Redact("abcdef123456"), "abcdef123456");
  EXPECT_TRUE(lines_.empty());

  // The failing path is tried without a logger too, and the error text is the same as with one.
  WriteFile("c.json", R"({"mcpServers":{"s":{"command":"${MISSING}"}}})");
  cfg = Load("c.json", lookup(), nullptr);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            R"(expand environment variables for server "s": command: unset variable "MISSING" with no default)");
}

}  // namespace
}  // namespace tavrik::config
