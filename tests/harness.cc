/*
 * Drives a child program over three pipes and builds the JSON lines that tests send to it and
 * expect back. Input goes out on detached writer threads, while output is read only inside Pump,
 * which runs when a test calls ReadLine or Wait. A descriptor of -1 marks a closed stream, and the
 * methods test for it before using one. Wait ends a run by closing input, draining both outputs
 * and reaping the child, and the destructor falls back on it after a kill. The free functions
 * below build configurations and messages as exact text and watch processes through /proc.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavrik::testing {

std::string TavrikBinary() { return TAVRIK_BINARY; }
std::string Python() { return TAVRIK_PYTHON; }
std::string FixturePath(std::string_view name) {
  return std::string(TAVRIK_SOURCE_DIR) + "/tests/fixtures/" + std::string(name);
}

namespace {

// Takes the descriptor by reference and resets it to -1, so closing twice does nothing and can't
// hit a number the system has since given to another file.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Process::Process(std::string program, std::vector<std::string> args, std::vector<std::string> env,
                 bool close_stdout)
    : started_(std::chrono::steady_clock::now()) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. The dup2 actions below make
  // copies on 0, 1 and 2 without that flag, so only those survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise be inherited from the test process; the child
  // starts with none blocked and all at their defaults.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group, as under a shell's job control: a signal meant
  // for the program's group (from a server it starts) never reaches the test.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // A map keeps one value per name, so entries from `env` override inherited ones. The split is at
  // the first "=": "A=b=c" gives name A and value "b=c".
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  std::vector<std::string> env_list;
  for (const auto& [k, v] : vars) env_list.push_back(k + "=" + v);
  // The pointers refer into the strings of `env_list`, so they are taken only once that vector is
  // complete; growing it could move short strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_list) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed in this process by now. A copy of a write end kept here would stop
  // the output pipes from ever reporting their end.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // With no reader left, the program's writes to standard output fail as they would after a closed
  // pipeline.
  if (close_stdout) CloseFd(out_);
  // posix_spawn returns the error number instead of setting errno. Resetting `pid_` makes Signal,
  // Wait and the destructor skip the process that never started.
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << program << ": " << std::strerror(rc);
    pid_ = -1;
  }
}

Process::~Process() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

void Process::Write(std::string data) {
  if (in_ < 0) return;
  // Writes happen on a helper thread that owns a duplicate of the pipe, so a
  // full pipe never blocks the test; the thread ends when all is written or
  // the reader has gone.
  int fd = ::fcntl(in_, F_DUPFD_CLOEXEC, 0);
  // Each call has its own thread, so two calls have no order between them. Text that must arrive
  // in sequence belongs in one call, as when a test joins two batches.
  std::thread([fd, data = std::move(data)] {
    // A program that exits before reading its input (a refused
    // configuration) must end this write with EPIPE, not the test with
    // SIGPIPE. The signal goes to the writing thread, so blocking it here
    // leaves the rest of the test, and what it starts, as they were; a
    // pending one is taken back before the thread ends.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // A partial write advances `off` and the loop continues; an error other than EINTR drops the
      // rest of the data.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
    }
  }).detach();
}

// Writer threads hold their own duplicates, so the program sees end of input only after pending
// writes finish, not at this call.
void Process::CloseStdin() { CloseFd(in_); }

void Process::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Returns when a wanted line is buffered, both streams have ended, time is up or poll fails.
// Standard error is drained even while waiting for a line, so a program that logs a lot can't
// block on a full pipe.
void Process::Pump(std::chrono::steady_clock::time_point until, bool want_line) {
  for (;;) {
    if (want_line && out_buf_.find('\n') != std::string::npos) return;
    std::vector<pollfd> fds;
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    if (fds.empty()) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (const pollfd& p : fds) {
      // Tests for any event, not just POLLIN: a pipe whose writers are gone may report only
      // POLLHUP, and the read that returns 0 is what closes the stream here.
      if (p.revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      bool is_out = p.fd == out_;
      if (n > 0) {
        if (is_out) {
          // Bytes go to two buffers: ReadLine consumes `out_buf_`, while `all_out_` keeps
          // everything for the Outcome, including lines already handed out.
          out_buf_.append(buf, static_cast<size_t>(n));
          all_out_.append(buf, static_cast<size_t>(n));
        } else {
          all_err_.append(buf, static_cast<size_t>(n));
        }
      } else {
        CloseFd(is_out ? out_ : err_);
      }
    }
  }
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds limit) {
  Pump(std::chrono::steady_clock::now() + limit, true);
  auto nl = out_buf_.find('\n');
  // A last piece without a line feed is never returned as a line; it appears only in the Outcome.
  // With "a\nb\n" buffered, this call gives "a" and the next gives "b" without polling.
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out_buf_.substr(0, nl);
  out_buf_.erase(0, nl + 1);
  return line;
}

Outcome Process::Wait(std::chrono::milliseconds limit) {
  if (waited_) return outcome_;
  // Set before any waiting, so the child is reaped once and later calls, the destructor's
  // included, get the stored outcome or skip the work.
  waited_ = true;
  CloseFd(in_);
  if (pid_ <= 0) return outcome_;
  auto until = std::chrono::steady_clock::now() + limit;
  Pump(until, false);
  // Finished means both outputs reached their end, not that the child exited: a descendant holding
  // an inherited stream open also keeps this waiting until the limit.
  if (out_ >= 0 || err_ >= 0) {
    ADD_FAILURE() << "process did not finish within " << limit.count() << " ms";
    ::kill(pid_, SIGKILL);
    Pump(std::chrono::steady_clock::now() + std::chrono::seconds(5), false);
  }
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  outcome_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  outcome_.out = all_out_;
  outcome_.err = all_err_;
  if (WIFEXITED(wstatus)) outcome_.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) outcome_.signal = WTERMSIG(wstatus);
  return outcome_;
}

Outcome RunTavrik(std::vector<std::string> args, std::string input, std::vector<std::string> env,
                  std::chrono::milliseconds limit) {
  Process p(TavrikBinary(), std::move(args), std::move(env));
  p.Write(std::move(input));
  p.CloseStdin();
  return p.Wait(limit);
}

TempDir::TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/tavrik-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real directory name
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  std::string path = File(name);
  std::ofstream f(path, std::ios::binary);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path;
}

// A file that can't be opened gives an empty string, which Alive, Threads and ReadPid take as "not
// there". Reading to the end of the stream also suits /proc files, which report size 0.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A final line needs no line feed, and a trailing one adds no empty entry: "a\n\nb\n" gives
    // "a", "" and "b".
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out.append(buf);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// `args` is JSON text carried inside a JSON string, so it is escaped again: {"n":2} is sent as
// "{\"n\":2}".
std::string CallJSON(std::string_view id, std::string_view name, std::string_view args) {
  return R"({"id":)" + JSONString(id) + R"(,"type":"function","function":{"name":)" +
         JSONString(name) + R"(,"arguments":)" + JSONString(args) + "}}";
}

namespace {

// Elements must already be JSON and are joined without spaces. Tests compare whole lines as text,
// so spacing and field order here are part of the expectation.
std::string JSONArray(const std::vector<std::string>& elements) {
  std::string text = "[";
  for (size_t i = 0; i < elements.size(); i++) text += (i ? "," : "") + elements[i];
  return text + "]";
}

}  // namespace

std::string Batch(const std::vector<std::string>& calls) { return JSONArray(calls) + "\n"; }

std::string ToolMessage(std::string_view id, std::string_view content) {
  return R"({"role":"tool","tool_call_id":)" + JSONString(id) + R"(,"content":)" +
         JSONString(content) + "}";
}

std::string ResultLine(const std::vector<std::string>& messages) { return JSONArray(messages); }

std::string FixtureServer(const std::vector<std::string>& args, int64_t timeout_ms) {
  std::string entry = "{\"command\":" + JSONString(Python()) + ",\"args\":[" +
                      JSONString(FixturePath("mcp_server.py"));
  for (const auto& a : args) entry += "," + JSONString(a);
  entry += "]";
  // Zero leaves the key out, so the entry sets no limit of its own; 1000 adds ,"timeout":1000.
  if (timeout_ms != 0) entry += ",\"timeout\":" + std::to_string(timeout_ms);
  entry += "}";
  return entry;
}

std::string Config(const std::vector<std::pair<std::string, std::string>>& servers) {
  std::string out = "{\"mcpServers\":{";
  bool first = true;
  for (const auto& [name, entry] : servers) {
    if (!first) out += ",";
    first = false;
    out += JSONString(name) + ":" + entry;
  }
  return out + "}}";
}

bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The name in parentheses may itself contain spaces or ")", so the state letter is found from
  // the last one. In "7 (a) b) Z" that is index 7, and index 9 holds Z, a zombie, which counts as
  // gone even before it is reaped.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

int Threads(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\nThreads:");
  // The 9 skips the line feed and "Threads:"; stoi passes over the blank space before the number.
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 9));
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    // The deadline is checked after the process, so even a zero limit gets one look.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<pid_t> ReadPid(const std::string& path, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string text = ReadFile(path);
    // The fixture renames the finished file into place: present means whole.
    if (!text.empty()) return static_cast<pid_t>(std::stol(text));
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tavrik::testing
