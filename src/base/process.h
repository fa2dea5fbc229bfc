// Child processes: start a program with separate arguments, an explicit
// environment and a working directory, its standard input and output as
// pipes to us and its standard error on the null device; wait for it with a
// time limit; ask it to terminate; kill it.
//
// The child starts with default signal dispositions and an empty signal mask,
// whatever this process ignores or blocks for itself, and inherits no file
// descriptor but its three standard ones. Starting the first child makes this
// process ignore SIGPIPE (if nothing else has chosen a disposition for it), so
// that writing to a child that has closed its input is an error value rather
// than a crash.
//
// Thread-safe: Wait, Terminate, Kill and ExitStatus may be called from any
// thread; only one thread should use each pipe at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace tavrik {

// What to start. Nothing runs until Process::Start.
struct Command {
  // A name without "/" is looked up in the directories of this process's own
  // PATH (not the child's); a path with "/" is used as written, relative to
  // `dir` when that is set.
  std::string program{};
  std::vector<std::string> args{};  // after the program name
  // The child's whole environment as NAME=value entries. A name given twice
  // keeps its last value.
  std::vector<std::string> env{};
  std::string dir{};  // empty: this process's current directory
};

// strerror's text for `err` in the lower case our messages use: "broken
// pipe", "no such file or directory".
std::string SystemErrorText(int err);

class Process {
 public:
  // Starts `cmd`. `lookup_env` supplies PATH for the program search. Fails
  // with texts such as `exec: "x": executable file not found in $PATH`,
  // `chdir /nowhere: no such file or directory` or `fork/exec /bin/x:
  // permission denied`.
  static Result<std::unique_ptr<Process>> Start(const Command& cmd,
                                                const LookupEnvFunc& lookup_env = LookupProcessEnv);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Closes the pipes; a child still running is killed and reaped.
  ~Process();

  pid_t pid() const { return pid_; }
  // Our ends of the child's standard input (write) and output (read), both
  // close-on-exec; -1 once closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  // A descriptor that polls readable once the child has exited, for waiting
  // on its end beside other descriptors; -1 where the kernel offers none.
  // Owned by the Process.
  int exit_fd() const { return pidfd_; }
  // Closes our end of the child's standard input, which it reads as its end.
  Status CloseStdin();

  // Waits until the child exits or `limit` passes; returns whether it has
  // exited (and has been reaped). Sleeps in the kernel, never spins.
  bool Wait(Clock::duration limit);
  // The exit result once Wait returned true: nothing for exit code 0, else
  // "exit status N", "signal: terminated", "signal: killed", ...
  Status ExitStatus() const;

  // SIGTERM and SIGKILL. Signalling a child that has already been reaped
  // fails with "os: process already finished".
  Status Terminate();
  Status Kill();

  // Sends SIGKILL to the child of every Process that still exists. For the
  // program's very end: it exits without running destructors, and a child
  // that ignored its closed input and SIGTERM, and whose close ran out of
  // time, must not outlive it.
  static void KillAll();

 private:
  Process() = default;
  Status Signal(int sig);
  // Reaps the child if it has exited; returns whether it has. Needs mu_.
  bool ReapLocked();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 where the kernel offers no process descriptors
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;

  mutable std::mutex mu_;
  bool reaped_ = false;  // Guarded by mu_.
  int wait_status_ = 0;  // Guarded by mu_.
};

}  // namespace tavrik
