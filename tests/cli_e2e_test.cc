// The built binary as its callers see it: arguments in, bytes out, an exit
// status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

#include "version/version.h"

extern char** environ;

namespace {

// Generous bound on one run of the binary; it answers these at once.
constexpr int kLimitMs = 30'000;

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // Exit status, or -1 when a signal ended it.
  int signal = 0;
};

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    Close(r);
    Close(w);
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Runs the binary with `args` and `input` on its standard input. With
// `close_stdout`, the read end of its standard output is closed before it
// runs, so every write there fails.
Outcome RunTavrik(std::vector<std::string> args, const std::string& input = "",
                  bool close_stdout = false) {
  Outcome result;
  Pipe in, out, err;
  if (in.r < 0 || out.r < 0 || err.r < 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  if (close_stdout) Pipe::Close(out.r);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.r, 0);
  posix_spawn_file_actions_adddup2(&actions, out.w, 1);
  posix_spawn_file_actions_adddup2(&actions, err.w, 2);

  std::vector<char*> argv;
  std::string program = TAVRIK_BINARY;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << program << ": " << std::strerror(rc);
    return result;
  }
  Pipe::Close(in.r);
  Pipe::Close(out.w);
  Pipe::Close(err.w);

  // Small inputs only: they fit in the pipe, so writing first cannot block.
  // A program that exits before reading (a usage error) ends the write with
  // EPIPE; its SIGPIPE is held back on this thread and taken back, so that
  // it never ends the test.
  if (!input.empty()) {
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    if (::write(in.w, input.data(), input.size()) < 0 && errno != EPIPE) {
      ADD_FAILURE() << "write stdin: " << std::strerror(errno);
    }
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  Pipe::Close(in.w);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    if (out.r >= 0) fds.push_back({out.r, POLLIN, 0});
    if (err.r >= 0) fds.push_back({err.r, POLLIN, 0});
    if (fds.empty()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "tavrik did not finish within " << kLimitMs << " ms";
      ::kill(pid, SIGKILL);
      break;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::string& sink = p.fd == out.r ? result.out : result.err;
      if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
      } else {
        Pipe::Close(p.fd == out.r ? out.r : err.r);
      }
    }
  }

  int wstatus;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

size_t CountLines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(TavrikBinary, Help) {
  for (const char* arg : {"help", "-h", "--help"}) {
    SCOPED_TRACE(arg);
    Outcome r = RunTavrik({arg, "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(CountLines(r.out), 30u);
    EXPECT_EQ(r.out.rfind("tavrik - call MCP server tools from the command line.\n\nUsage:\n", 0),
              0u);
    EXPECT_TRUE(r.out.ends_with("\n\nRun \"tavrik <command> -h\" for a command's own flags.\n"));
  }
}

TEST(TavrikBinary, Version) {
  for (const char* arg : {"version", "--version"}) {
    SCOPED_TRACE(arg);
    Outcome r = RunTavrik({arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(tavrik::version::Version) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(TavrikBinary, UsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err_start;
  };
  const Case cases[] = {
      {"no arguments", {}, "tavrik: --config is required\n"},
      {"tools without --config", {"tools", "--format", "xml"},
       "tavrik tools: --config is required\n"},
      {"unknown format", {"tools", "--config", "mcp.json", "--format", "Full"},
       "tavrik tools: unknown --format \"Full\" (want \"openai\" or \"full\")\n"},
      {"undefined flag", {"-version"},
       "flag provided but not defined: -version\nUsage of tavrik:\n  -config string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = RunTavrik(c.args, "[]\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
  }
}

TEST(TavrikBinary, FlagListingIsAHelpRequest) {
  Outcome r = RunTavrik({"tools", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Usage of tavrik tools:\n  -config string\n", 0), 0u) << r.err;
  EXPECT_EQ(CountLines(r.err), 9u);
}

TEST(TavrikBinary, ClosedStdoutIsNotFatal) {
  // Writing to a pipe nobody reads must be an ignored error, not SIGPIPE.
  Outcome r = RunTavrik({"version"}, "", /*close_stdout=*/true);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
