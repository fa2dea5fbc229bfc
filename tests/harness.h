// Running the built tavrik binary as its callers do, for end-to-end tests:
// arguments, bytes on standard input, bytes and an exit status back, signals
// in between. Also temporary directories and fixture configurations.
//
// Every wait is bounded; a run that outlives its bound is killed and reported
// as a test failure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik::testing {

// The built binary and the fixture servers (compile definitions).
std::string TavrikBinary();
std::string Python();
std::string FixturePath(std::string_view name);  // tests/fixtures/<name>

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when a signal ended the process
  int signal = 0;
  std::chrono::milliseconds elapsed{0};
};

// A running tavrik (or any program) with pipes on its standard streams.
class Process {
 public:
  // Starts `program` with `args`; `env` entries ("NAME=value") are added to
  // this process's environment (a later entry replaces an earlier one).
  Process(std::string program, std::vector<std::string> args,
          std::vector<std::string> env = {}, bool close_stdout = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Writes to its standard input (from a helper thread, so a full pipe never
  // blocks the test).
  void Write(std::string data);
  void CloseStdin();
  void Signal(int sig);
  // The next complete line of standard output (without "\n"), or nullopt when
  // the output ended or `limit` passed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // Closes standard input unless already closed, collects the rest of the
  // output and waits for the exit; kills the process after `limit`.
  Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  void Pump(std::chrono::steady_clock::time_point until, bool want_line);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;  // stdout read but not yet handed out by ReadLine
  std::string all_out_, all_err_;
  size_t handed_out_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::vector<std::string> pending_writes_;
  bool waited_ = false;
  Outcome outcome_;
};

// Runs tavrik with `args` and `input`, closing its standard input after it.
Outcome RunTavrik(std::vector<std::string> args, std::string input = "",
                  std::vector<std::string> env = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// A fresh directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `content` to File(name) and returns that path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
std::vector<std::string> SplitLines(std::string_view text);
// The JSON text of a string (for building configurations).
std::string JSONString(std::string_view s);

// One OpenAI-style call; `args` is the JSON text of the arguments.
std::string CallJSON(std::string_view id, std::string_view name, std::string_view args = "{}");
// One input line (with its line feed) holding `calls`.
std::string Batch(const std::vector<std::string>& calls);
// The tool message for one call, as written on standard output.
std::string ToolMessage(std::string_view id, std::string_view content);
// One output line (without its line feed) holding `messages`.
std::string ResultLine(const std::vector<std::string>& messages);

// A server entry for mcp.json running the stdio fixture server with `args`.
std::string FixtureServer(const std::vector<std::string>& args, int64_t timeout_ms = 0);
// {"mcpServers":{<name>:<entry>,...}} from name/entry pairs.
std::string Config(const std::vector<std::pair<std::string, std::string>>& servers);

// Whether a process with this id still exists (and is not a zombie).
bool Alive(pid_t pid);
// The number of threads of a running process, from /proc; -1 once it is gone.
int Threads(pid_t pid);
// Waits up to `limit` for the process to be gone.
bool WaitGone(pid_t pid, std::chrono::milliseconds limit);
// The pid written by the fixture's --pid-file, waiting up to `limit` for it.
std::optional<pid_t> ReadPid(const std::string& path, std::chrono::milliseconds limit);

}  // namespace tavrik::testing
