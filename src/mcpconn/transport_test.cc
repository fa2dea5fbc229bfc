/*
 * Covers the step from a configuration record to a transport, from the pure functions up to a
 * running child. Time limits, environment lists and commands are compared as values, with FakeEnv
 * standing in for the process environment. The last two tests start a fixture script through a
 * real session, and the script writes the environment and directory it sees to env.json. That
 * file, not the prepared command, is what they check, so they also cover how duplicate names are
 * resolved when a child starts.
 */
#include "mcpconn/transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "mcp/fixture_testing.h"
#include "mcp/session.h"
#include "version/version.h"

namespace tavrik::mcpconn {
namespace {

using namespace std::chrono_literals;

// The returned function holds its own copy of `vars`, so it stays valid after this call has ended.
LookupEnvFunc FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    // An absent name gives nullopt and a name set to "" gives an empty string; stdioEnv leaves out
    // the first and keeps the second.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ServerTimeout, Table) {
  struct Case {
    int64_t timeout;
    std::chrono::milliseconds want;
  };
  // Zero and negative values both mean the default. The last three rows surround the upper limit:
  // 9223372036854 ms is kept, while one more, or INT64_MAX, is cut back to it.
  const Case cases[] = {
      {0, 60s}, {-5, 60s}, {1, 1ms}, {5000, 5s}, {45000, 45s}, {120000, 120s},
      // What the clock can count in nanoseconds, and no more.
      {9223372036854, 9223372036854ms},
      {9223372036855, 9223372036854ms},
      {INT64_MAX, 9223372036854ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    config::ServerConfig cfg;
    cfg.Timeout = c.timeout;
    EXPECT_EQ(ServerTimeout(cfg), c.want);
  }
}

TEST(StdioEnv, InheritedThenConfiguredInByteOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> own;
    std::map<std::string, std::string> configured;
    std::vector<std::string> want;
  };
  // The second case has three names that must be left out: HTTP_PROXY and TEMP are not in the
  // inherited table, and "path" differs from PATH in case. In the third, byte order puts capitals
  // before '_' and '_' before small letters, hence A, B, _x, b. The last keeps both PATH entries,
  // since stdioEnv does not remove duplicates.
  const Case cases[] = {
      {"nothing at all", {}, {}, {}},
      {"inherited in table order, others left out",
       {{"USER", "u"},
        {"HOME", "/h"},
        {"HTTP_PROXY", "http://p"},
        {"TEMP", "/t"},
        {"PATH", "/bin"},
        {"TERM", ""},
        {"path", "lower"}},
       {},
       {"HOME=/h", "PATH=/bin", "TERM=", "USER=u"}},
      {"configured after, in byte order",
       {{"HOME", "/h"}},
       {{"b", "2"}, {"B", "1"}, {"A", "0"}, {"_x", "3"}},
       {"HOME=/h", "A=0", "B=1", "_x=3", "b=2"}},
      {"configured PATH comes after the inherited one",
       {{"PATH", "/bin"}},
       {{"PATH", "/custom"}},
       {"PATH=/bin", "PATH=/custom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stdioEnv(c.configured, FakeEnv(c.own)), c.want);
  }
}

TEST(BuildStdioCmd, TakesTheRecordAsIs) {
  config::ServerConfig cfg;
  cfg.Command = "srv";
  // A shell would split "a b", expand "$HOME" and drop the empty argument, so finding all of them
  // unchanged shows that none is involved.
  cfg.Args = {"--flag", "a b", "$HOME", ""};
  cfg.Env = {{"K", "v"}};
  cfg.Cwd = "/work";
  // Only SHELL is in the fake environment, so the expected list does not depend on the machine.
  Command cmd = buildStdioCmd(cfg, FakeEnv({{"SHELL", "/bin/sh"}}));
  EXPECT_EQ(cmd.program, "srv");
  EXPECT_EQ(cmd.args, cfg.Args);
  EXPECT_EQ(cmd.env, (std::vector<std::string>{"SHELL=/bin/sh", "K=v"}));
  EXPECT_EQ(cmd.dir, "/work");
}

TEST(BuildTransport, KindsAndErrors) {
  struct Case {
    const char* name;
    config::ServerConfig cfg;
    std::string error;
  };
  // The empty Type in three of the cases leaves the kind to be worked out from whether command or
  // url is set.
  auto with = [](std::string command, std::string url, std::string type) {
    config::ServerConfig cfg;
    cfg.Command = std::move(command);
    cfg.URL = std::move(url);
    cfg.Type = std::move(type);
    return cfg;
  };
  // An empty `error` means that building must succeed. Nothing needs to listen on port 1, because
  // building a transport does not connect.
  const Case cases[] = {
      {"stdio", with("srv", "", ""), ""},
      {"http", with("", "http://127.0.0.1:1/mcp", ""), ""},
      {"sse", with("", "http://127.0.0.1:1/sse", "sse"), ""},
      {"kind error unchanged", with("srv", "http://127.0.0.1:1/", ""),
       "ambiguous server config: both \"command\" and \"url\" are set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = buildTransport(c.cfg, nullptr, false);
    if (c.error.empty()) {
      // Checks the result first and then the pointer in it, so a success that holds null fails
      // too.
      EXPECT_TRUE(t && *t);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.error);
    }
  }
}

// The child of a built stdio transport sees exactly the inherited variables
// of our environment plus the configured ones, and starts in Cwd.
TEST(BuildTransport, StdioChildEnvironmentAndDirectory) {
  // One variable for each situation: HOME has a value, TERM is set but empty and must still
  // arrive, SHELL is unset and must be absent. HTTP_PROXY and TEMP are set but not inherited, so
  // they must not show up in the child.
  setenv("HOME", "/home/tester", 1);
  setenv("TERM", "", 1);
  unsetenv("SHELL");
  setenv("HTTP_PROXY", "http://proxy.invalid:3128", 1);
  setenv("TEMP", "/tmp", 1);

  mcp::testing::ScratchDir dir;
  // The child may report its directory with symbolic links resolved, so the expected path is
  // resolved as well. "/work" is appended afterwards because canonical() fails on a path that does
  // not exist yet.
  std::string workdir = std::filesystem::canonical(dir.path()).string() + "/work";
  std::filesystem::create_directory(workdir);
  config::ServerConfig cfg;
  cfg.Command = TAVRIK_PYTHON;
  cfg.Args = {mcp::testing::FixturePath(), "--env-file", dir.File("env.json")};
  cfg.Env = {{"B", "2"}, {"A", "1"}, {"PATH", "/custom/bin"}};
  cfg.Cwd = workdir;

  auto transport = buildTransport(cfg, nullptr, false);
  ASSERT_TRUE(transport) << transport.error().message();
  // Bounds the opening, so a child that never answers fails the test instead of hanging it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto session = mcp::Session::Open(ctx, std::move(*transport),
                                    {.name = "orvane-aide",
                                     .title = "",
                                     .version = std::string(version::Version),
                                     .websiteUrl = ""},
                                    nullptr);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE((*session)->Close());

  auto written = json::Parse(mcp::testing::ReadFile(dir.File("env.json")));
  ASSERT_TRUE(written) << written.error().message();
  // Copied into a sorted map, so the order in which the child lists its variables does not matter.
  std::map<std::string, std::string> got;
  for (const auto& [name, value] : written->at("env").as_object()) {
    got[std::string(name)] = std::string(json::View(value.as_string()));
  }
  // PATH is handed over twice, first as inherited and then as configured; the child must end up
  // with the configured value.
  std::map<std::string, std::string> want = {
      {"HOME", "/home/tester"}, {"TERM", ""}, {"A", "1"}, {"B", "2"}, {"PATH", "/custom/bin"}};
  // These two depend on the machine, so they are expected only where our own environment has them.
  for (const char* name : {"LOGNAME", "USER"}) {
    if (const char* v = getenv(name)) want[name] = v;
  }
  // Compares the whole map, so one variable too many fails just as a missing one does.
  EXPECT_EQ(got, want);
  EXPECT_EQ(json::View(written->at("cwd").as_string()), workdir);
}

TEST(BuildTransport, StdioChildStartsInOurDirectoryWithoutCwd) {
  mcp::testing::ScratchDir dir;
  // Cwd is left unset, so the command carries an empty directory and the child should start in the
  // test's own.
  config::ServerConfig cfg;
  cfg.Command = TAVRIK_PYTHON;
  cfg.Args = {mcp::testing::FixturePath(), "--env-file", dir.File("env.json")};
  auto transport = buildTransport(cfg, nullptr, false);
  ASSERT_TRUE(transport) << transport.error().message();
  auto session = mcp::Session::Open(Context::Background(), std::move(*transport),
                                    {.name = "orvane-aide",
                                     .title = "",
                                     .version = std::string(version::Version),
                                     .websiteUrl = ""},
                                    nullptr);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE((*session)->Close());
  auto written = json::Parse(mcp::testing::ReadFile(dir.File("env.json")));
  ASSERT_TRUE(written);
  EXPECT_EQ(json::View(written->at("cwd").as_string()), std::filesystem::current_path().string());
}

}  // namespace
}  // namespace tavrik::mcpconn
