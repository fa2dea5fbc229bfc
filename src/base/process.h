// Child processes: start a program with separate arguments, an explicit
// environment and a working directory, its standard input and output as
// pipes to us and its standard error on the null device; wait for it with a
// time limit; ask it to terminate (where the platform can); kill it.
//
// POSIX: the child starts with default signal dispositions and an empty
// signal mask, whatever this process ignores or blocks for itself, and
// inherits no file descriptor but its three standard ones. Starting the
// first child makes this process ignore SIGPIPE (if nothing else has chosen a
// disposition for it), so that writing to a child that has closed its input
// is an error value rather than a crash.
//
// Windows: the child inherits exactly its three standard handles. Our ends
// of its pipes are opened for overlapped I/O, so an I/O completion port can
// wait on them; its ends are ordinary blocking handles. Each child runs in a
// job object of its own that this process holds: killing the child ends
// everything it started, and when this process ends, however it ends, so do
// all of them. `.bat` and `.cmd` programs run through cmd.exe (see Start).
//
// Thread-safe: Wait, Terminate, Kill and ExitStatus may be called from any
// thread; only one thread should use each pipe at a time.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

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
  // `dir` when that is set. On Windows a name without "\", "/" or ":" is
  // looked up the same way, trying it as written when it has an extension
  // and then with each extension of PATHEXT; a path with a directory gets the
  // same extensions and is relative to `dir` when that is set.
  std::string program{};
  std::vector<std::string> args{};  // after the program name
  // The child's whole environment as NAME=value entries. A name given twice
  // keeps its last value (on Windows, names differing only in letter case
  // are the same name).
  std::vector<std::string> env{};
  std::string dir{};  // empty: this process's current directory
};

// strerror's text for `err` in the lower case our messages use: "broken
// pipe", "no such file or directory".
std::string SystemErrorText(int err);

class Process {
 public:
#ifdef _WIN32
  // A Windows HANDLE, without <windows.h> in every includer.
  using NativeHandle = void*;
  // Windows has no request to end a process that it may handle: closing
  // skips that step, and Terminate fails.
  static constexpr bool kHasTerminate = false;
#else
  static constexpr bool kHasTerminate = true;
#endif

  // Starts `cmd`. `lookup_env` supplies PATH (and on Windows PATHEXT) for
  // the program search. Fails with texts such as `exec: "x": executable file
  // not found in $PATH` (`in %PATH%` on Windows), `chdir /nowhere: no such
  // file or directory` or `fork/exec /bin/x: permission denied`.
  //
  // Windows: a program found as a `.bat` or `.cmd` file runs as
  // `cmd.exe /d /e:on /v:off /s /c ""<file>" "<arg>" ..."`; an argument
  // that cmd.exe would reinterpret even in quotes (one holding `"`, `%` or a
  // control character other than TAB) makes Start fail without running
  // anything.
  static Result<std::unique_ptr<Process>> Start(const Command& cmd,
                                                const LookupEnvFunc& lookup_env = LookupProcessEnv);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Closes the pipes; a child still running is killed and reaped (on
  // Windows, with everything it started).
  ~Process();

#ifdef _WIN32
  unsigned long pid() const { return pid_; }
  // Our ends of the child's standard input (write) and output (read): named
  // pipes opened for overlapped I/O, not inheritable; nullptr once closed.
  // Owned by the Process: an asio handle wrapping one must release() it
  // rather than close it. (A DuplicateHandle copy would keep the pipe open
  // after CloseStdin, and the child would never read the end of its input.)
  NativeHandle stdin_handle() const { return stdin_; }
  NativeHandle stdout_handle() const { return stdout_; }
  // The child's process handle, signalled once it has exited; owned by the
  // Process like the pipes.
  NativeHandle process_handle() const { return process_; }
#else
  pid_t pid() const { return pid_; }
  // Our ends of the child's standard input (write) and output (read), both
  // close-on-exec; -1 once closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  // A descriptor that polls readable once the child has exited, for waiting
  // on its end beside other descriptors; -1 where the kernel offers none.
  // Owned by the Process.
  int exit_fd() const { return pidfd_; }
#endif
  // Closes our end of the child's standard input, which it reads as its end.
  Status CloseStdin();

  // Waits until the child exits or `limit` passes; returns whether it has
  // exited (and has been reaped). Sleeps in the kernel, never spins.
  bool Wait(Clock::duration limit);
  // The exit result once Wait returned true: nothing for exit code 0, else
  // "exit status N", "signal: terminated", "signal: killed", ... A child
  // killed on Windows reads "exit status 1".
  Status ExitStatus() const;

  // POSIX: SIGTERM and SIGKILL. Signalling a child that has already been
  // reaped fails with "os: process already finished".
  // Windows: Terminate always fails (see kHasTerminate); Kill ends the child
  // and everything it started with exit code 1, and fails with "os: process
  // already finished" when the child had exited (its descendants still end).
  Status Terminate();
  Status Kill();

  // Kills the child of every Process that still exists. For the program's
  // very end: it exits without running destructors, and a child that
  // ignored its closed input and SIGTERM, and whose close ran out of time,
  // must not outlive it.
  static void KillAll();

 private:
  Process() = default;
#ifdef _WIN32
  unsigned long pid_ = 0;
  NativeHandle process_ = nullptr;
  NativeHandle job_ = nullptr;
  NativeHandle stdin_ = nullptr;
  NativeHandle stdout_ = nullptr;

  mutable std::mutex mu_;
  bool exited_ = false;          // Guarded by mu_.
  unsigned long exit_code_ = 0;  // Guarded by mu_.
#else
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
#endif
};

}  // namespace tavrik
