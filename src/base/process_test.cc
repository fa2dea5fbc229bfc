/*
 * Starts real system programs through Process on POSIX and checks what they print, how they end
 * and which error texts come back. Output carries most tests through the full sequence of start,
 * close input, drain output and wait, while tests that need a live child or a particular pipe
 * state call Start themselves. The program search uses a lookup built by PathIs, so the caller's
 * own PATH does not affect results. Tests that alter descriptor 2, the signal mask or a signal
 * disposition put it back, because all tests in one run share the process.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrik {
namespace {

using std::chrono::seconds;

// The returned function owns its copy of `path`. nullopt makes PATH unset, which differs from a
// PATH set to the empty string; every other name reads as unset.
LookupEnvFunc PathIs(std::optional<std::string> path) {
  return [path](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return path;
    return std::nullopt;
  };
}

const LookupEnvFunc kSystemPath = PathIs("/usr/bin:/bin");

// Returns at end of input, which on a pipe comes only once every write end is closed, so it can
// block for as long as the child runs. An error other than EINTR also ends the loop and returns
// what was read so far.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Runs `cmd` to its end and returns its standard output.
std::string Output(const Command& cmd, Status* exit = nullptr) {
  auto p = Process::Start(cmd, kSystemPath);
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return "";
  // Closed first so that a program reading its input sees the end and can finish.
  EXPECT_TRUE((*p)->CloseStdin());
  // Drained before waiting: a child that fills the pipe blocks in write until someone reads, and
  // so would not exit while we wait for it.
  std::string out = ReadAll((*p)->stdout_fd());
  EXPECT_TRUE((*p)->Wait(seconds(30)));
  if (exit != nullptr) *exit = (*p)->ExitStatus();
  return out;
}

std::string ExitText(const Status& st) { return st ? "ok" : st.error().message(); }

TEST(ProcessStart, FailsWithTextsNamingWhatIsWrong) {
  struct Case {
    const char* name;
    Command cmd;
    std::optional<std::string> path;
    std::string want;
  };
  // Names that go through the PATH search fail with "exec:", paths with a slash with "fork/exec".
  // The NUL cases give an explicit length because a plain literal would stop at the NUL: "A=\0"
  // with length 3 keeps the NUL as the value.
  const Case cases[] = {
      {"not on PATH",
       {.program = "nosuch-program-xyz"},
       "/usr/bin:/bin",
       "exec: \"nosuch-program-xyz\": executable file not found in $PATH"},
      {"PATH unset",
       {.program = "sh"},
       std::nullopt,
       "exec: \"sh\": executable file not found in $PATH"},
      {"found only relative to the current directory",
       {.program = "sh"},
       ".",
       "exec: \"sh\": cannot run executable found relative to current directory"},
      {"path that does not exist",
       {.program = "./nosuch-program-xyz"},
       "/usr/bin",
       "fork/exec ./nosuch-program-xyz: no such file or directory"},
      {"path that is not executable",
       {.program = "/proc/self/status"},
       "/usr/bin",
       "fork/exec /proc/self/status: permission denied"},
      {"missing directory",
       {.program = "sh", .dir = "/nosuch-dir-xyz"},
       "/usr/bin:/bin",
       "chdir /nosuch-dir-xyz: no such file or directory"},
      {"no program", {.program = ""}, "/usr/bin", "exec: no command"},
      {"NUL in an argument",
       {.program = "/bin/sh", .args = {std::string("a\0b", 3)}},
       "",
       "fork/exec /bin/sh: invalid argument"},
      {"NUL in the environment",
       {.program = "/bin/sh", .env = {std::string("A=\0", 3)}},
       "",
       "exec: environment variable contains NUL"},
  };
  if (chdir("/usr/bin") != 0) FAIL() << "chdir /usr/bin";  // "." holds sh
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::Start(c.cmd, PathIs(c.path));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
  }
}

TEST(Process, ExitResults) {
  struct Case {
    const char* script;
    std::string want;
  };
  // `$$` is the shell's own pid, so the last three scripts end by a signal and have no exit code.
  // The SIGINT case also relies on the child starting with the default disposition; a shell that
  // ignored SIGINT would survive its own signal.
  const Case cases[] = {
      {"exit 0", "ok"},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Status exit;
    Output({.program = "sh", .args = {"-c", c.script}}, &exit);
    EXPECT_EQ(ExitText(exit), c.want);
  }
}

TEST(Process, TerminateAndKillAWaitingChild) {
  struct Case {
    bool kill;
    std::string want;
  };
  for (const Case& c : {Case{false, "signal: terminated"}, Case{true, "signal: killed"}}) {
    SCOPED_TRACE(c.want);
    auto p = Process::Start({.program = "sleep", .args = {"30"}}, kSystemPath);
    ASSERT_TRUE(p) << p.error().message();
    // The child sleeps far longer than 50 ms, so this Wait must run out of time and leave it
    // running and unreaped for the signal below.
    EXPECT_FALSE((*p)->Wait(std::chrono::milliseconds(50)));
    ASSERT_TRUE(c.kill ? (*p)->Kill() : (*p)->Terminate());
    ASSERT_TRUE((*p)->Wait(seconds(30)));
    EXPECT_EQ(ExitText((*p)->ExitStatus()), c.want);
    // After the reap the pid may belong to another process, so Kill has to refuse instead of
    // signalling it.
    auto again = (*p)->Kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "os: process already finished");
  }
}

TEST(Process, PipesCarryInputAndOutput) {
  auto p = Process::Start({.program = "cat"}, kSystemPath);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_NE(fcntl((*p)->stdin_fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl((*p)->stdout_fd(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(write((*p)->stdin_fd(), "hello\n", 6), 6);
  // cat runs until its input ends, so without this close the ReadAll below would never return.
  ASSERT_TRUE((*p)->CloseStdin());
  EXPECT_EQ(ReadAll((*p)->stdout_fd()), "hello\n");
  ASSERT_TRUE((*p)->Wait(seconds(30)));
  EXPECT_EQ(ExitText((*p)->ExitStatus()), "ok");
  auto again = (*p)->CloseStdin();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "close: file already closed");
}

TEST(Process, EnvironmentIsExactlyTheListWithLastValuesWinning) {
  // `env` is found through our own PATH although the child gets none.
  std::string out = Output({.program = "env", .env = {"A=1", "B=2", "A=3", "EMPTY="}});
  // The surviving entry keeps the place of its last occurrence: A=1 is dropped, so B=2 comes
  // before A=3. An empty value is still an entry.
  EXPECT_EQ(out, "B=2\nA=3\nEMPTY=\n");
  // An empty list means an empty environment, not a copy of ours.
  EXPECT_EQ(Output({.program = "env"}), "");
}

TEST(Process, WorkingDirectory) {
  // `pwd -P` prints the path with symbolic links resolved, so the expected path must be canonical
  // too.
  std::string dir = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
  EXPECT_EQ(Output({.program = "pwd", .args = {"-P"}, .dir = dir}), dir + "\n");
  // Asked for at run time because an earlier test in the same process may have moved to /usr/bin.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(Output({.program = "pwd", .args = {"-P"}}),
            std::filesystem::canonical(here).string() + "\n");
}

TEST(Process, ChildGetsOnlyStandardDescriptorsAndStderrOnNull) {
  int leaked = open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaked, 0);
  // If the child inherited `leaked`, its number would appear as a further line.
  EXPECT_EQ(Output({.program = "sh", .args = {"-c", "ls /proc/$$/fd"}}), "0\n1\n2\n");
  EXPECT_EQ(Output({.program = "readlink", .args = {"/proc/self/fd/2"}}), "/dev/null\n");
  close(leaked);
}

TEST(Process, StderrNeverReachesOurs) {
  char path[] = "/tmp/process_test_stderr_XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  // From here to the restoring dup2, anything a child wrote to an inherited standard error would
  // land in this file.
  dup2(file, 2);
  Output({.program = "sh", .args = {"-c", "echo noise >&2; echo more >&2"}});
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(ReadAll(file), "");
  // Descriptor 2 shared this file's offset, so text written through it would lie behind the read
  // position; the length shows that nothing was written.
  EXPECT_EQ(lseek(file, 0, SEEK_END), 0);
  close(file);
  unlink(path);
}

TEST(Process, ChildStartsWithDefaultSignalsAndEmptyMask) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);

  std::string status = Output({.program = "cat", .args = {"/proc/self/status"}});

  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // Bit n-1 of these hexadecimal masks stands for signal n. On Linux an inherited mask of SIGINT
  // (2) and SIGTERM (15) would read 4002 in its last digits, and an inherited ignored SIGINT would
  // set bit 1 of SigIgn.
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
}

TEST(Process, WritingToAChildThatClosedItsInputIsAnError) {
  auto p = Process::Start({.program = "true"}, kSystemPath);
  ASSERT_TRUE(p) << p.error().message();
  // Once the child is reaped, the read end of its input is closed, so the write below cannot
  // succeed by landing in the pipe's buffer.
  ASSERT_TRUE((*p)->Wait(seconds(30)));
  errno = 0;
  EXPECT_EQ(write((*p)->stdin_fd(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(Process, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    auto p = Process::Start({.program = "sleep", .args = {"30"}}, kSystemPath);
    ASSERT_TRUE(p) << p.error().message();
    pid = (*p)->pid();
  }
  // Signal 0 only tests whether the pid exists. A killed but unreaped child would still be found,
  // so ESRCH proves the reaping as well.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// KillAll reaches every child whose Process still exists, and only those.
TEST(Process, KillAllKillsEveryLiveChild) {
  auto a = Process::Start({.program = "sleep", .args = {"30"}}, kSystemPath);
  auto b = Process::Start({.program = "sleep", .args = {"30"}}, kSystemPath);
  auto done = Process::Start({.program = "true"}, kSystemPath);
  ASSERT_TRUE(a && b && done);
  ASSERT_TRUE((*done)->Wait(seconds(10)));
  { auto gone = Process::Start({.program = "sleep", .args = {"30"}}, kSystemPath); }

  Process::KillAll();

  for (auto* p : {&*a, &*b}) {
    // The limit is shorter than the 30-second sleep, so a child that KillAll missed fails here
    // rather than ending by itself.
    ASSERT_TRUE((*p)->Wait(seconds(10)));
    Status st = (*p)->ExitStatus();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "signal: killed");
  }
  // This child was reaped before KillAll, and its recorded exit code 0 must survive the call.
  EXPECT_TRUE((*done)->ExitStatus());
}

}  // namespace
}  // namespace tavrik
