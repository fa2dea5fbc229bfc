// Test helpers around tests/fixtures/mcp_server.py: a command that starts it,
// a scratch directory for the files it writes, and readers for those files.
// Test-only; header-only.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "logging/logger.h"

namespace tavrik::mcp::testing {

inline std::string FixturePath() {
  return StrCat(TAVRIK_SOURCE_DIR, "/tests/fixtures/mcp_server.py");
}

// The fixture with `flags`, an empty environment and our working directory.
inline Command FixtureCommand(std::vector<std::string> flags) {
  Command cmd{.program = TAVRIK_PYTHON, .args = {FixturePath()}};
  for (auto& f : flags) cmd.args.push_back(std::move(f));
  return cmd;
}

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik_mcp_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(std::string_view name) const { return StrCat(path_, "/", name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines the fixture recorded, without their line ends.
inline std::vector<std::string> RecordedLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until the fixture has recorded a line containing `needle`; the
// fixture offers no other signal that a message has arrived.
inline bool WaitForRecorded(const std::string& path, std::string_view needle,
                            std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline pid_t ReadPid(const std::string& path) { return std::atoi(ReadFile(path).c_str()); }

// Whether a process of that id still exists (a zombie counts as gone only
// once reaped, which our Process does).
inline bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// A Logger whose lines a test can read.
class CapturedLog {
 public:
  CapturedLog()
      : logger_(
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(line);
            },
            false) {}
  logging::Logger* logger() { return &logger_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  logging::Logger logger_;
};

}  // namespace tavrik::mcp::testing
