/*
 * Exercises command selection, flag parsing and the hand-over to the runners by calling Run with
 * in-memory streams and with recording functions in place of the real runners. The fixture swaps
 * the global runner variables before a test and puts them back afterwards, so a test may install
 * its own runner without cleaning up. Table-driven cases compare the exit status and the exact
 * text on each stream, or the arguments a runner received. Two tests leave this pattern: one
 * passes null streams and captures the process's descriptors, the other looks at the runner
 * variables' initial values and therefore stays outside the fixture.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/exit.h"
#include "cli/run.h"
#include "cli/tools.h"
#include "version/version.h"

namespace tavrik::cli {
namespace {

// Spelled out a second time because the original sits in an unnamed namespace in cli.cc. A change
// to the help text has to be made in both places, or the help cases below fail.
constexpr std::string_view kHelpText =
    "tavrik - call MCP server tools from the command line.\n"
    "\n"
    "Usage:\n"
    "  tavrik [flags] < calls.jsonl\n"
    "        Default (call) mode: execute the tool-call batches read from stdin\n"
    "        and write their results to stdout as JSONL.\n"
    "  tavrik tools --config <path> [--format openai|full]\n"
    "        List every configured server's tools as an OpenAI \"tools\" JSON array\n"
    "        (--format openai, the default), or as a document that nests that\n"
    "        array's elements alongside MCP metadata (--format full).\n"
    "  tavrik version\n"
    "        Print the tavrik version and exit.\n"
    "\n"
    "Commands:\n"
    "  (default)  Execute tool-call batches from stdin.\n"
    "  tools      List the tools advertised by every configured server.\n"
    "  version    Print the tavrik version (also: --version).\n"
    "  help       Show this help (also: -h, --help).\n"
    "\n"
    "Common flags:\n"
    "  --config <path>   path to the mcp.json config file (required)\n"
    "  --verbose         enable verbose diagnostics on stderr\n"
    "  --insecure-tls    DEV ONLY: skip TLS certificate verification (insecure)\n"
    "\n"
    "tools-only flags:\n"
    "  --format openai|full         output format (default \"openai\"); \"full\" adds\n"
    "                                per-tool MCP metadata (resolved annotations,\n"
    "                                titles, output schema) and per-server identity\n"
    "\n"
    "Run \"tavrik <command> -h\" for a command's own flags.\n";

// Flags are listed by name, not in the order of definition: cli.cc defines verbose before
// insecure-tls, yet -insecure-tls comes first here. A text flag shows its type after the name, a
// boolean does not, and an empty default is left out.
constexpr std::string_view kCallListing =
    "Usage of tavrik:\n"
    "  -config string\n"
    "    \tpath to the mcp.json config file (required)\n"
    "  -insecure-tls\n"
    "    \tDEV ONLY: skip TLS certificate verification for remote servers (insecure)\n"
    "  -verbose\n"
    "    \tenable verbose diagnostics on stderr\n";

// The same listing with -format sorted in between. Its default is not empty, so it is appended to
// the description in quotes.
constexpr std::string_view kToolsListing =
    "Usage of tavrik tools:\n"
    "  -config string\n"
    "    \tpath to the mcp.json config file (required)\n"
    "  -format string\n"
    "    \toutput format: \"openai\" (OpenAI tools array) or \"full\" (adds MCP metadata)"
    " (default \"openai\")\n"
    "  -insecure-tls\n"
    "    \tDEV ONLY: skip TLS certificate verification for remote servers (insecure)\n"
    "  -verbose\n"
    "    \tenable verbose diagnostics on stderr\n";

// Keeps every Write apart, so tests can see that a line is one write.
class RecordingWriter : public io::Writer {
 public:
  // Stores a copy of the data as one entry, so the number of entries equals the number of Write
  // calls.
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }
  // Must not take the lock itself: writes() takes it, and locking a std::mutex twice on one thread
  // is undefined. The loop runs over the copy that writes() returns.
  std::string str() const {
    std::string all;
    for (const auto& w : writes()) all += w;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// What a runner was handed.
struct Received {
  std::string cfg_path;
  bool verbose = false;
  bool insecure_tls = false;
  std::string format;  // tools only
  // The stream pointers are kept only to be compared by address with the fixture's streams.
  io::Reader* in = nullptr;
  io::Writer* out = nullptr;
  io::Writer* err_out = nullptr;
  // Two std::function objects cannot be compared, so the recorded result of a call shows which
  // lookup function arrived.
  std::optional<std::string> env_probe;  // lookup_env("PROBE")
  bool logger_verbose = false;
};

// Knows a single name. The value it returns exists nowhere else, so finding it in a record proves
// that this function was passed on.
std::optional<std::string> FakeEnv(std::string_view name) {
  if (name == "PROBE") return "probe-value";
  return std::nullopt;
}

// Puts recording runners in place of the real ones for each test. They return
// ExitInternal, which Run returns for no reason of its own, so a test can tell
// that the runner's status was passed through.
class RunTest : public ::testing::Test {
 protected:
  // The variables are global and outlive the fixture, so their values are saved before being
  // replaced. The lambdas capture `this` and are valid only until TearDown.
  void SetUp() override {
    saved_call_ = runCall;
    saved_tools_ = runTools;
    runCall = [this](const Context&, const std::string& cfg_path, bool verbose,
                     bool insecure_tls, io::Reader* in, io::Writer* out, io::Writer* err_out,
                     const LookupEnvFunc& lookup_env, logging::Logger& logger) {
      // The values are matched to the fields of Received by position. The two booleans and the two
      // writers are neighbours of the same type, so a swap would compile; keep this list in step
      // with the struct.
      Received r{cfg_path, verbose, insecure_tls, "", in, out, err_out,
                 lookup_env("PROBE"), logger.verbose()};
      call_ = r;
      return ExitInternal;
    };
    runTools = [this](const Context&, const std::string& cfg_path, bool verbose,
                      bool insecure_tls, const std::string& format, io::Writer* out,
                      io::Writer* err_out, const LookupEnvFunc& lookup_env,
                      logging::Logger& logger) {
      // The tools runner is given no input stream, hence the nullptr in the place of `in`.
      Received r{cfg_path, verbose, insecure_tls, format, nullptr, out, err_out,
                 lookup_env("PROBE"), logger.verbose()};
      tools_ = r;
      return ExitInternal;
    };
  }
  // Without this, the variables would keep calling into a destroyed fixture, and the test of their
  // default values could fail depending on the order of the tests.
  void TearDown() override {
    runCall = saved_call_;
    runTools = saved_tools_;
  }

  // Run takes a span, which does not own the strings; the by-value parameter keeps them alive
  // until Run has returned.
  int RunArgs(std::vector<std::string> args) {
    return cli::Run(Context::Background(), args, &in_, &out_, &err_, FakeEnv);
  }

  io::StringReader in_{"[]\n"};
  RecordingWriter out_;
  RecordingWriter err_;
  // Empty means that the runner was not called. A test that runs several cases has to reset these
  // itself, as the fixture is created once per test, not per case.
  std::optional<Received> call_;
  std::optional<Received> tools_;

 private:
  RunCallFunc saved_call_;
  RunToolsFunc saved_tools_;
};

// Looks only at this file's copy of the text; the help cases in the next test tie that copy to
// what Run prints.
TEST_F(RunTest, HelpTextShape) {
  // The layout rules the text must keep: 30 lines, each ending in a newline,
  // with the continuation lines of --format under its description.
  std::vector<std::string> lines;
  size_t start = 0;
  // Each step stores a line without its newline and moves `start` just past it. For "a\nb\n" that
  // gives "a" and "b", with `start` ending at 4, the size of the text.
  for (size_t nl; (nl = kHelpText.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.emplace_back(kHelpText.substr(start, nl - start));
  }
  // Holds only if the last character is a newline; an unfinished last line would leave `start`
  // before the end.
  EXPECT_EQ(start, kHelpText.size());
  ASSERT_EQ(lines.size(), 30u);
  // The numbers in these lists count lines from 1, hence the i - 1. The position of the first
  // character that is not a space is the indentation.
  for (int i : {27, 28}) EXPECT_EQ(lines[i - 1].find_first_not_of(' '), 32u) << i;
  for (int i : {5, 6, 8, 9, 10, 12}) EXPECT_EQ(lines[i - 1].find_first_not_of(' '), 8u) << i;
  for (int i : {4, 7, 11, 15, 16, 17, 18, 21, 22, 23, 26}) {
    EXPECT_EQ(lines[i - 1].find_first_not_of(' '), 2u) << i;
  }
  for (int i : {2, 13, 19, 24, 29}) EXPECT_EQ(lines[i - 1], "") << i;
}

// Covers the ways a run can end before a runner is called: help, version, a failed parse, a
// missing --config and an unknown format.
TEST_F(RunTest, AnsweredWithoutARunner) {
  const std::string version_line = std::string(version::Version) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The first group is answered by Run itself on stdout. The second falls through to call mode:
  // "-help" is not one of the exact words Run compares, so the flag parser handles it and prints
  // the listing on stderr, still with ExitOK. The third does the same for tools. Several cases fix
  // the order of the checks: "--nope" alone reports the flag and not the missing --config, while
  // "tools --format xml" reports the missing --config and not the format.
  const Case cases[] = {
      {"-h", {"-h"}, ExitOK, std::string(kHelpText), ""},
      {"help", {"help"}, ExitOK, std::string(kHelpText), ""},
      {"--help", {"--help"}, ExitOK, std::string(kHelpText), ""},
      {"help ignores what follows", {"help", "--bogus", "tools"}, ExitOK,
       std::string(kHelpText), ""},
      {"version", {"version"}, ExitOK, version_line, ""},
      {"--version", {"--version"}, ExitOK, version_line, ""},
      {"version ignores what follows", {"version", "--config"}, ExitOK, version_line, ""},

      {"no arguments", {}, ExitStartup, "", "tavrik: --config is required\n"},
      {"-help is call mode's help request", {"-help"}, ExitOK, "", std::string(kCallListing)},
      {"--h is call mode's help request", {"--h"}, ExitOK, "", std::string(kCallListing)},
      {"help request after a flag", {"--verbose", "-h"}, ExitOK, "",
       std::string(kCallListing)},
      {"-version is an undefined flag", {"-version"}, ExitStartup, "",
       "flag provided but not defined: -version\n" + std::string(kCallListing)},
      {"commands are case-sensitive", {"Tools", "--config", "c.json"}, ExitStartup, "",
       "tavrik: --config is required\n"},
      {"empty --config= is missing", {"--config="}, ExitStartup, "",
       "tavrik: --config is required\n"},
      {"empty argument after --config is missing", {"--config", ""}, ExitStartup, "",
       "tavrik: --config is required\n"},
      {"--format is tools only", {"--format", "full", "--config", "c.json"}, ExitStartup, "",
       "flag provided but not defined: -format\n" + std::string(kCallListing)},
      {"bad boolean", {"--config", "c.json", "--verbose=yes"}, ExitStartup, "",
       "invalid boolean value \"yes\" for -verbose: parse error\n" +
           std::string(kCallListing)},
      {"bad flag syntax", {"---config", "c.json"}, ExitStartup, "",
       "bad flag syntax: ---config\n" + std::string(kCallListing)},
      {"text flag without value", {"--verbose", "--config"}, ExitStartup, "",
       "flag needs an argument: -config\n" + std::string(kCallListing)},
      {"flag error before missing --config", {"--nope"}, ExitStartup, "",
       "flag provided but not defined: -nope\n" + std::string(kCallListing)},

      {"tools -h", {"tools", "-h"}, ExitOK, "", std::string(kToolsListing)},
      {"tools --help", {"tools", "--help"}, ExitOK, "", std::string(kToolsListing)},
      {"tools help is a plain argument", {"tools", "help"}, ExitStartup, "",
       "tavrik tools: --config is required\n"},
      {"tools without --config", {"tools"}, ExitStartup, "",
       "tavrik tools: --config is required\n"},
      {"tools stops at the first plain argument", {"tools", "extra", "--config", "c.json"},
       ExitStartup, "", "tavrik tools: --config is required\n"},
      {"tools with empty --config", {"tools", "--config="}, ExitStartup, "",
       "tavrik tools: --config is required\n"},
      {"tools --format is case-sensitive", {"tools", "--config", "c.json", "--format", "Full"},
       ExitStartup, "",
       "tavrik tools: unknown --format \"Full\" (want \"openai\" or \"full\")\n"},
      {"tools --format is quoted", {"tools", "--config", "c.json", "--format=a\"b\n"},
       ExitStartup, "",
       "tavrik tools: unknown --format \"a\\\"b\\n\" (want \"openai\" or \"full\")\n"},
      {"tools empty --format", {"tools", "--config", "c.json", "--format="}, ExitStartup, "",
       "tavrik tools: unknown --format \"\" (want \"openai\" or \"full\")\n"},
      {"tools missing --config is reported before bad --format",
       {"tools", "--format", "xml"}, ExitStartup, "", "tavrik tools: --config is required\n"},
      {"tools undefined flag", {"tools", "--config", "c.json", "--output", "x"}, ExitStartup,
       "", "flag provided but not defined: -output\n" + std::string(kToolsListing)},
      {"tools bad boolean", {"tools", "--insecure-tls=maybe"}, ExitStartup, "",
       "invalid boolean value \"maybe\" for -insecure-tls: parse error\n" +
           std::string(kToolsListing)},
      {"tools bad flag syntax", {"tools", "-=openai"}, ExitStartup, "",
       "bad flag syntax: -=openai\n" + std::string(kToolsListing)},
      {"tools --format without value", {"tools", "--config", "c.json", "--format"},
       ExitStartup, "", "flag needs an argument: -format\n" + std::string(kToolsListing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so text or a recorded call from an earlier case would otherwise
    // count for this one.
    out_.Clear();
    err_.Clear();
    call_.reset();
    tools_.reset();
    EXPECT_EQ(RunArgs(c.args), c.status);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_FALSE(call_.has_value());
    EXPECT_FALSE(tools_.has_value());
  }
}

TEST_F(RunTest, CallModeFlags) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cfg_path;
    bool verbose;
    bool insecure_tls;
  };
  // A text flag takes the next argument whatever it looks like: {"--config", "--verbose"} gives
  // the path "--verbose" and leaves verbose false. Parsing stops at the first plain argument, so
  // "tools" after the flags does not select the command, and the "--verbose" behind it has no
  // effect.
  const Case cases[] = {
      {"only --config", {"--config", "c.json"}, "c.json", false, false},
      {"one dash and equals sign", {"-config=c.json"}, "c.json", false, false},
      {"all flags", {"--verbose", "--insecure-tls", "--config", "c.json"}, "c.json", true, true},
      {"booleans set false", {"--config=c.json", "--verbose=false", "-insecure-tls=0"}, "c.json",
       false, false},
      {"boolean spellings", {"--config=c.json", "-verbose=1", "--insecure-tls=T"}, "c.json", true,
       true},
      {"last --config wins", {"--config", "a.json", "--config", "b.json"}, "b.json", false,
       false},
      {"word tools after flags is ignored", {"--config", "c.json", "tools", "--verbose"},
       "c.json", false, false},
      {"double dash ends flags", {"--config", "c.json", "--", "--format", "x"}, "c.json", false,
       false},
      {"value that looks like a flag", {"--config", "--verbose"}, "--verbose", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call_.reset();
    err_.Clear();
    EXPECT_EQ(RunArgs(c.args), ExitInternal);
    // Stops the test if the runner was not called, since the lines below dereference the optional.
    ASSERT_TRUE(call_.has_value());
    EXPECT_FALSE(tools_.has_value());
    EXPECT_EQ(call_->cfg_path, c.cfg_path);
    EXPECT_EQ(call_->verbose, c.verbose);
    // The flag travels twice, as the runner's argument and inside the Logger; both have to agree.
    EXPECT_EQ(call_->logger_verbose, c.verbose);
    EXPECT_EQ(call_->insecure_tls, c.insecure_tls);
    EXPECT_EQ(call_->in, &in_);
    EXPECT_EQ(call_->out, &out_);
    EXPECT_EQ(call_->err_out, &err_);
    EXPECT_EQ(call_->env_probe, "probe-value");
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(RunTest, ToolsFlags) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cfg_path;
    std::string format;
    bool verbose;
    bool insecure_tls;
  };
  // The format is checked once, after the whole parse: "--format=xml --format=full" passes because
  // only the last value remains. In the last case parsing stops at "x", so "Full" is never looked
  // at and the default stays.
  const Case cases[] = {
      {"default format", {"tools", "--config", "c.json"}, "c.json", "openai", false, false},
      {"full", {"tools", "--format", "full", "--config", "c.json"}, "c.json", "full", false,
       false},
      {"openai given", {"tools", "-format=openai", "-config=c.json"}, "c.json", "openai", false,
       false},
      {"last --format wins", {"tools", "--config", "c.json", "--format=xml", "--format=full"},
       "c.json", "full", false, false},
      {"all flags", {"tools", "--config", "c.json", "--verbose", "--insecure-tls=true"}, "c.json",
       "openai", true, true},
      {"flags after a plain argument are ignored",
       {"tools", "--config", "c.json", "x", "--format", "Full"}, "c.json", "openai", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.reset();
    err_.Clear();
    EXPECT_EQ(RunArgs(c.args), ExitInternal);
    // As in call mode, the dereferences below need a recorded call.
    ASSERT_TRUE(tools_.has_value());
    EXPECT_FALSE(call_.has_value());
    EXPECT_EQ(tools_->cfg_path, c.cfg_path);
    EXPECT_EQ(tools_->format, c.format);
    EXPECT_EQ(tools_->verbose, c.verbose);
    EXPECT_EQ(tools_->logger_verbose, c.verbose);
    EXPECT_EQ(tools_->insecure_tls, c.insecure_tls);
    EXPECT_EQ(tools_->out, &out_);
    EXPECT_EQ(tools_->err_out, &err_);
    EXPECT_EQ(tools_->env_probe, "probe-value");
    EXPECT_EQ(err_.str(), "");
  }
}

// Includes ExitOK and ExitStartup, which Run also returns by itself, so a runner's status must not
// be altered even when it equals one of those.
TEST_F(RunTest, RunnerStatusIsPassedThrough) {
  for (int status : {ExitOK, ExitInternal, ExitStartup}) {
    SCOPED_TRACE(status);
    // Replaces the recording runners for the rest of this test; `status` is captured by value, so
    // each round installs functions with their own copy.
    runCall = [status](const Context&, const std::string&, bool, bool, io::Reader*, io::Writer*,
                       io::Writer*, const LookupEnvFunc&, logging::Logger&) { return status; };
    runTools = [status](const Context&, const std::string&, bool, bool, const std::string&,
                        io::Writer*, io::Writer*, const LookupEnvFunc&,
                        logging::Logger&) { return status; };
    EXPECT_EQ(RunArgs({"--config", "c.json"}), status);
    EXPECT_EQ(RunArgs({"tools", "--config", "c.json"}), status);
  }
}

// Compares the list of writes and not the joined text, so a line split over two Write calls would
// fail even though the output reads the same.
TEST_F(RunTest, LoggerWritesWholeLinesToStderr) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    err_.Clear();
    runCall = [](const Context&, const std::string&, bool, bool, io::Reader*, io::Writer*,
                 io::Writer*, const LookupEnvFunc&, logging::Logger& logger) {
      // Registered before the first message, which contains the text and must come out with the
      // placeholder in its place.
      logger.RegisterSecret("s3cret");
      logger.Errorf("first line with s3cret");
      logger.Info("only when verbose");
      logger.Warn("last line");
      return ExitOK;
    };
    std::vector<std::string> args = {"--config", "c.json"};
    if (verbose) args.push_back("--verbose");
    EXPECT_EQ(RunArgs(args), ExitOK);
    // The error and the warning are expected in both rounds, the info line between them only with
    // --verbose: two writes in the first round, three in the second.
    std::vector<std::string> want = {"first line with ***REDACTED***\n"};
    if (verbose) want.push_back("only when verbose\n");
    want.push_back("last line\n");
    EXPECT_EQ(err_.writes(), want);
  }
}

TEST_F(RunTest, RunnerReadsTheGivenInput) {
  std::string read;
  runCall = [&read](const Context&, const std::string&, bool, bool, io::Reader* in,
                    io::Writer* out, io::Writer*, const LookupEnvFunc&, logging::Logger&) {
    char buf[64];
    // Runs until a Read yields a failed Result, which is how the end of the input shows up here.
    // Only the *n bytes just read are appended, as the rest of the buffer is not filled.
    for (Result<size_t> n; (n = in->Read(buf, sizeof buf));) read.append(buf, *n);
    (void)out->Write("[]\n");
    return ExitOK;
  };
  EXPECT_EQ(RunArgs({"--config", "c.json"}), ExitOK);
  EXPECT_EQ(read, "[]\n");
  EXPECT_EQ(out_.str(), "[]\n");
}

TEST_F(RunTest, RunnerSeesCancellationOfTheRunContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto wait = [](const Context& c) {
    // The limit of 30 seconds makes a lost cancellation fail the test instead of hanging it: the
    // function then returns ExitOK, which the expectations below reject.
    bool ended = c.WaitUntil(Clock::now() + std::chrono::seconds(30));
    return ended && Is(*c.Err(), kCanceled) ? ExitInternal : ExitOK;
  };
  runCall = [&](const Context& c, const std::string&, bool, bool, io::Reader*, io::Writer*,
                io::Writer*, const LookupEnvFunc&, logging::Logger&) { return wait(c); };
  runTools = [&](const Context& c, const std::string&, bool, bool, const std::string&,
                 io::Writer*, io::Writer*, const LookupEnvFunc&,
                 logging::Logger&) { return wait(c); };
  // The cancellation may come before or during the first Run; the result is the same either way.
  // By the second Run the context is normally canceled already, so that runner need not wait.
  std::thread interrupt([&cancel] { cancel(); });
  std::vector<std::string> call_args = {"--config", "c.json"};
  std::vector<std::string> tools_args = {"tools", "--config", "c.json"};
  EXPECT_EQ(cli::Run(ctx, call_args, &in_, &out_, &err_, FakeEnv), ExitInternal);
  EXPECT_EQ(cli::Run(ctx, tools_args, &in_, &out_, &err_, FakeEnv), ExitInternal);
  // A std::thread that is still joinable when destroyed ends the program. The checks above are
  // EXPECT and not ASSERT, so a failure does not return past this line.
  interrupt.join();
}

// Sends what is written to one of the process's descriptors to a file until
// Stop, for the streams Run falls back to.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd), file_(std::tmpfile()) {
    // The duplicate keeps the original target open while fd_ points at the file; Stop needs it to
    // switch back.
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~FdCapture() {
    // Covers a test that leaves early, so the descriptor does not stay redirected.
    if (saved_ >= 0) Stop();
    std::fclose(file_);
  }
  std::string Stop() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    // Marks the descriptor as restored, so the destructor does not call Stop again.
    saved_ = -1;
    std::string text;
    // Descriptors joined by dup2 share one file offset, which the captured writes have moved to
    // the end; reading has to start from the beginning.
    std::rewind(file_);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  int fd_;
  std::FILE* file_;
  int saved_;
};

// Each capture starts before the calls whose output it collects and stops before any expectation,
// so that what gtest prints about a failure goes to the real streams and not into the file.
TEST_F(RunTest, NullStreamsAreTheProcessStreams) {
  runCall = [](const Context&, const std::string&, bool, bool, io::Reader*, io::Writer*,
               io::Writer*, const LookupEnvFunc&, logging::Logger& logger) {
    logger.Errorf("from the logger");
    return ExitOK;
  };
  std::vector<std::string> version = {"version"};
  std::vector<std::string> bad = {"--nope"};
  std::vector<std::string> run = {"--config", "c.json"};

  FdCapture out(STDOUT_FILENO);
  int version_status = cli::Run(Context::Background(), version, nullptr, nullptr, nullptr, FakeEnv);
  std::string out_text = out.Stop();

  // One capture spans both runs, so the expected text is the parse error with its listing,
  // followed by the line from the logger.
  FdCapture err(STDERR_FILENO);
  int bad_status = cli::Run(Context::Background(), bad, nullptr, nullptr, nullptr, FakeEnv);
  int run_status = cli::Run(Context::Background(), run, nullptr, nullptr, nullptr, FakeEnv);
  std::string err_text = err.Stop();

  EXPECT_EQ(version_status, ExitOK);
  EXPECT_EQ(out_text, std::string(version::Version) + "\n");
  EXPECT_EQ(bad_status, ExitStartup);
  EXPECT_EQ(run_status, ExitOK);
  EXPECT_EQ(err_text, "flag provided but not defined: -nope\n" + std::string(kCallListing) +
                          "from the logger\n");
}

// A plain TEST, because RunTest would have replaced both variables by the time the body runs.
TEST(Runners, DefaultsAreTheRealEntryPoints) {
  using CallFn = decltype(&runCallImpl);
  using ToolsFn = decltype(&runToolsImpl);
  // target() returns null unless the std::function holds exactly the given type, here a plain
  // function pointer. The check comes first because the next line dereferences the result.
  ASSERT_NE(runCall.target<CallFn>(), nullptr);
  EXPECT_EQ(*runCall.target<CallFn>(), &runCallImpl);
  ASSERT_NE(runTools.target<ToolsFn>(), nullptr);
  EXPECT_EQ(*runTools.target<ToolsFn>(), &runToolsImpl);
}

}  // namespace
}  // namespace tavrik::cli
