// Test support: the scriptable HTTP fixture server (tests/fixtures/
// http_server.py) as a C++ object. Header-only; tests only.
//
// The fixture is started on 127.0.0.1 port 0 and reports its port; every
// request it gets is one JSON line in its record file, read with Records() or
// awaited with WaitFor(). Destroying the object stops the server and removes
// its directory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrik::http::testing {

// One line of the fixture's record: a request, or the end of a hanging
// answer ("disconnect").
struct Recorded {
  std::string event;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int64_t client_port = 0;

  // Every value of header `name` (compared without regard to case).
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        out.push_back(v);
      }
    }
    return out;
  }
  // The one value of header `name`, "<none>" or "<several>".
  std::string One(std::string_view name) const {
    auto v = Values(name);
    if (v.empty()) return "<none>";
    if (v.size() > 1) return "<several>";
    return v[0];
  }
};

inline std::vector<Recorded> ParseRecords(
    const std::vector<std::string>& lines) {
  std::vector<Recorded> out;
  for (const auto& line : lines) {
    auto obj = boost::json::parse(line).as_object();
    Recorded r;
    if (auto* e = obj.if_contains("event")) r.event = e->as_string().c_str();
    r.method = obj.at("method").as_string().c_str();
    r.path = obj.at("path").as_string().c_str();
    if (auto* h = obj.if_contains("headers")) {
      for (const auto& pair : h->as_array()) {
        r.headers.emplace_back(pair.as_array()[0].as_string().c_str(),
                               pair.as_array()[1].as_string().c_str());
      }
    }
    if (auto* b = obj.if_contains("body")) r.body = b->as_string().c_str();
    if (auto* p = obj.if_contains("client_port")) r.client_port = p->as_int64();
    out.push_back(std::move(r));
  }
  return out;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tavrik-http-XXXXXX")
            .string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs `argv` to completion with output discarded; returns its exit code.
inline int RunQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A self-signed certificate for 127.0.0.1 and localhost, made with the
// openssl command-line tool in `dir`: <dir>/cert.pem and <dir>/key.pem.
inline bool MakeSelfSignedCert(const TempDir& dir) {
  return RunQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   dir.File("key.pem"), "-out", dir.File("cert.pem"), "-days",
                   "1", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1,DNS:localhost"}) == 0;
}

class FixtureServer {
 public:
  // Starts the fixture with `script` (JSON text). With `tls`, it serves HTTPS
  // with a fresh self-signed certificate.
  explicit FixtureServer(std::string_view script, bool tls = false) {
    WriteFile(dir_.File("script.json"), script);
    std::vector<std::string> argv = {
        TAVRIK_PYTHON, TAVRIK_SOURCE_DIR "/tests/fixtures/http_server.py",
        "--script",    dir_.File("script.json"),
        "--record",    dir_.File("record.jsonl"), "--exit-with-stdin"};
    if (tls) {
      if (!MakeSelfSignedCert(dir_)) {
        ADD_FAILURE() << "openssl could not make a certificate";
        return;
      }
      argv.insert(argv.end(), {"--cert", dir_.File("cert.pem"), "--key",
                               dir_.File("key.pem")});
    }
    scheme_ = tls ? "https" : "http";
    Start(argv);
  }

  ~FixtureServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (in_fd_ >= 0) close(in_fd_);
  }
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string URL(std::string_view path = "/mcp") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }

  // The requests recorded so far, without the disconnect events.
  std::vector<Recorded> Requests() const {
    std::vector<Recorded> out = ParseRecords(Records());
    std::erase_if(out, [](const Recorded& r) { return !r.event.empty(); });
    return out;
  }

  // The record file's lines so far, one JSON object each.
  std::vector<std::string> Records() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.File("record.jsonl"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // Waits until `done(Records())` holds or `limit` passes; returns whether it
  // held. The fixture appends a line per event, so this polls its file.
  bool WaitFor(
      const std::function<bool(const std::vector<std::string>&)>& done,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done(Records())) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until the record holds at least `n` lines containing `needle`.
  bool WaitForCount(
      std::string_view needle, size_t n,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return WaitFor(
        [&](const std::vector<std::string>& lines) {
          return Count(lines, needle) >= n;
        },
        limit);
  }

  static size_t Count(const std::vector<std::string>& lines,
                      std::string_view needle) {
    size_t n = 0;
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) n++;
    }
    return n;
  }

 private:
  void Start(const std::vector<std::string>& argv) {
    // The server's standard input is a pipe that only this process holds
    // open: if the test dies before the destructor runs, the server sees
    // the pipe end and exits instead of holding the test runner's output.
    int fds[2], in[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    in_fd_ = in[1];
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    int rc =
        posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(fds[1]);
    out_fd_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start the fixture server";
      return;
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    port_ = atoi(line.c_str());
    if (port_ <= 0) ADD_FAILURE() << "the fixture server reported no port";
  }

  TempDir dir_;
  std::string scheme_ = "http";
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;  // the server's standard input, never written
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

}  // namespace tavrik::http::testing
