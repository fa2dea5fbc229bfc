#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavrik {

std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {

// The names that exit results give to the signals of Linux.
std::string SignalName(int sig) {
  static constexpr std::array<std::string_view, 32> kNames = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return std::string(kNames[sig]);
  return StrCat("signal ", sig);
}

// A write to a child that has gone must come back as EPIPE, not kill us. Only
// a default disposition is changed: a handler someone installed stays.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        (old.sa_flags & SA_SIGINFO) == 0) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

// The program's path after the search of `path_var`, as a shell would find it.
Result<std::string> LookPath(const std::string& file, const std::optional<std::string>& path_var) {
  std::string_view dirs = path_var ? std::string_view(*path_var) : std::string_view();
  if (!dirs.empty()) {
    for (;;) {
      size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      std::string candidate = StrCat(dir.empty() ? std::string_view(".") : dir, "/", file);
      if (IsExecutable(candidate)) {
        // A PATH entry such as "." or "" would run whatever file of that name
        // lies in the current directory; refuse it as the shells' own
        // hardening does.
        if (candidate[0] != '/') {
          return Fail(StrCat("exec: ", Quote(file),
                             ": cannot run executable found relative to current directory"));
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Fail(StrCat("exec: ", Quote(file), ": executable file not found in $PATH"));
}

// The entries with each name kept once, at the place of its last occurrence,
// with its last value.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); i++) {
    std::string_view entry = env[i];
    last[entry.substr(0, entry.find('='))] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); i++) {
    std::string_view entry = env[i];
    if (last[entry.substr(0, entry.find('='))] == i) out.push_back(env[i]);
  }
  return out;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Moves `fd` above the standard descriptors, so that the child's dup2 onto
// 0 and 1 can never overwrite one of its own sources.
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Every Process from Start until its destructor, for KillAll. Never freed:
// KillAll may run while other threads still end.
std::mutex& LiveMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<Process*>& Live() {  // Guarded by LiveMutex().
  static auto* live = new std::set<Process*>;
  return *live;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd,
                                                const LookupEnvFunc& lookup_env) {
  IgnoreSigpipeOnce();
  if (cmd.program.empty()) return Fail("exec: no command");

  std::string path = cmd.program;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(cmd.program, lookup_env("PATH"));
    if (!found) return Fail(found.error());
    path = std::move(*found);
  }
  auto bad_argument = [&] { return Fail(StrCat("fork/exec ", path, ": invalid argument")); };
  if (HasNul(path) || HasNul(cmd.dir)) return bad_argument();
  for (const auto& a : cmd.args) {
    if (HasNul(a)) return bad_argument();
  }
  for (const auto& e : cmd.env) {
    if (HasNul(e)) return Fail("exec: environment variable contains NUL");
  }
  if (!cmd.dir.empty()) {
    // Checked here so that a missing directory names itself rather than
    // surfacing as the program's "no such file or directory".
    struct stat st {};
    if (stat(cmd.dir.c_str(), &st) != 0) {
      return Fail(StrCat("chdir ", cmd.dir, ": ", SystemErrorText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(StrCat("chdir ", cmd.dir, ": not a directory"));
  }

  std::vector<std::string> env = DedupEnv(cmd.env);
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return Fail(StrCat("pipe: ", SystemErrorText(errno)));
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    CloseIfOpen(in_pipe[0]);
    CloseIfOpen(in_pipe[1]);
    return Fail(StrCat("pipe: ", SystemErrorText(err)));
  }
  for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) *fd = AboveStdio(*fd);
  auto close_all = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) CloseIfOpen(*fd);
  };
  if (in_pipe[0] < 0 || in_pipe[1] < 0 || out_pipe[0] < 0 || out_pipe[1] < 0) {
    int err = errno;
    close_all();
    return Fail(StrCat("pipe: ", SystemErrorText(err)));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());
  // Descriptors that some library opened without close-on-exec must not
  // leak into a server either.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
#ifdef __GLIBC__
  // sigfillset leaves out the two real-time signals glibc keeps for itself
  // (32 and 33), and posix_spawn then hands them to the child ignored.
  // Another runtime in the child (Go, musl) would inherit that; set them by
  // hand so that every signal starts at its default.
  all.__val[0] |= (1UL << (32 - 1)) | (1UL << (33 - 1));
#endif
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  // A process group of its own: a server that signals its group (a shell
  // wrapper's `trap 'kill 0' EXIT` is a common way to clean up) must not
  // interrupt tavrik's run, and a terminal's Ctrl+C reaches tavrik alone,
  // which then closes its servers in order rather than racing them.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  CloseIfOpen(in_pipe[0]);
  CloseIfOpen(out_pipe[1]);
  if (rc != 0) {
    close_all();
    return Fail(StrCat("fork/exec ", path, ": ", SystemErrorText(rc)));
  }

  std::unique_ptr<Process> p(new Process);
  p->pid_ = pid;
  p->stdin_fd_ = in_pipe[1];
  p->stdout_fd_ = out_pipe[0];
#ifdef SYS_pidfd_open
  p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (p->pidfd_ >= 0) fcntl(p->pidfd_, F_SETFD, FD_CLOEXEC);
#endif
  {
    std::lock_guard lock(LiveMutex());
    Live().insert(p.get());
  }
  return p;
}

Process::~Process() {
  {
    std::lock_guard lock(LiveMutex());
    Live().erase(this);
  }
  CloseIfOpen(stdin_fd_);
  CloseIfOpen(stdout_fd_);
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = ReapLocked();
  }
  if (!reaped) {
    (void)Kill();
    // SIGKILL cannot be caught; the bound only covers a child stuck in the
    // kernel, which is then left to init rather than hanging us.
    Wait(std::chrono::seconds(5));
  }
  CloseIfOpen(pidfd_);
}

Status Process::CloseStdin() {
  if (stdin_fd_ < 0) return Fail("close: file already closed");
  int fd = stdin_fd_;
  stdin_fd_ = -1;
  // On Linux the descriptor is released even when close reports EINTR.
  if (close(fd) != 0 && errno != EINTR) return Fail(StrCat("close: ", SystemErrorText(errno)));
  return {};
}

bool Process::ReapLocked() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    wait_status_ = status;
  } else if (r < 0) {
    // ECHILD: someone else reaped it (a SIGCHLD set to SIG_IGN does that);
    // it is gone all the same, its exit code unknown.
    reaped_ = true;
    wait_status_ = 0;
  }
  return reaped_;
}

bool Process::Wait(Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  auto backoff = std::chrono::milliseconds(1);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (ReapLocked()) return true;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd_ >= 0) {
      // The descriptor becomes readable when the child exits.
      pollfd p{pidfd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(backoff, left));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(50));
    }
  }
}

Status Process::ExitStatus() const {
  std::lock_guard lock(mu_);
  if (!reaped_) return Fail("process has not exited");
  if (WIFEXITED(wait_status_)) {
    int code = WEXITSTATUS(wait_status_);
    if (code == 0) return {};
    return Fail(StrCat("exit status ", code));
  }
  if (WIFSIGNALED(wait_status_)) {
    std::string text = StrCat("signal: ", SignalName(WTERMSIG(wait_status_)));
    if (WCOREDUMP(wait_status_)) text += " (core dumped)";
    return Fail(std::move(text));
  }
  return Fail(StrCat("exit status ", wait_status_));
}

Status Process::Terminate() { return Signal(SIGTERM); }
Status Process::Kill() { return Signal(SIGKILL); }

void Process::KillAll() {
  // Lock order: LiveMutex, then each process's mu_ (inside Signal); nothing
  // takes LiveMutex while holding a mu_.
  std::lock_guard lock(LiveMutex());
  for (Process* p : Live()) (void)p->Kill();
}

Status Process::Signal(int sig) {
  // Reaping happens only under mu_, so the pid cannot be recycled between
  // this check and the signal.
  std::lock_guard lock(mu_);
  if (ReapLocked()) return Fail("os: process already finished");
  int rc;
#ifdef SYS_pidfd_send_signal
  if (pidfd_ >= 0) {
    rc = static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0));
  } else {
    rc = kill(pid_, sig);
  }
#else
  rc = kill(pid_, sig);
#endif
  if (rc != 0) {
    if (errno == ESRCH) return Fail("os: process already finished");
    return Fail(StrCat("signal ", SignalName(sig), ": ", SystemErrorText(errno)));
  }
  return {};
}

}  // namespace tavrik
