// The limit: a direct JSON-RPC client that drives the echo server with the
// same calls, the same number of calls in flight and the same transport as
// the bridge does, and nothing else. No bridge can be faster than this.
//
//   bench_limit_driver [--lines N] [--batch B] [--window W] -- SERVER ARGS...
//   bench_limit_driver --list [--expect-tools T] -- SERVER ARGS...
//   bench_limit_driver ... --port P      (streamable HTTP on 127.0.0.1:P)
//
// Over stdio it starts SERVER with pipes, performs the MCP handshake
// (initialize, notifications/initialized), then sends N*B tools/call
// requests (payload.h) keeping W of them in flight, one write per message
// as the bridge's transport does, and checks every answer: each call
// answered exactly once with its own text. --list instead asks for
// tools/list pages until the last one and checks the count. At the end it
// closes the server's input and waits for it to exit, as the bridge does.
//
// Over HTTP it keeps one keep-alive connection per call in flight (at most
// 256), each carrying one POST at a time.
//
// Exit status 0 when every answer was right; 1 with a message otherwise.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "payload.h"

// Drives one server through the abstract Link: main builds a StdioLink or an HttpLink, runs
// Handshake, then either RunCalls or RunList, and closes the link. Handshake has to come first,
// because it uses up id 1 and, over HTTP, collects the session header that later requests repeat.
// Send and Receive are decoupled, so answers may arrive in another order than the requests;
// RunCalls pairs them by id. Failures that the checks detect end in Die, so reaching the end of
// main means that every check passed.
extern char** environ;

namespace {

namespace json = boost::json;

// Exits at once without unwinding, so no Link is closed and a started server is not waited for.
// Being noreturn lets Find end on it without returning a value.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "bench_limit_driver: %s\n", msg.c_str());
  std::exit(1);
}

// Moves JSON-RPC messages to and from the server.
class Link {
 public:
  // main owns the link through a Link pointer, so destruction has to be virtual. Neither subclass
  // releases descriptors in a destructor; that is left to Close.
  virtual ~Link() = default;
  // Sends one message (compact JSON, no line end) without waiting for an
  // answer.
  virtual void Send(const std::string& msg) = 0;
  // Waits until at least one message has arrived; appends every message
  // received so far.
  virtual void Receive(std::vector<std::string>& out) = 0;
  // Last call on a link. The stdio version also waits for the server and checks its exit status;
  // the HTTP version only closes sockets.
  virtual void Close() = 0;
};

// Owns the child process and the parent's ends of its two pipes. Both ends are non-blocking, and
// whatever the server's input pipe can't take at once is kept in pending_.
class StdioLink : public Link {
 public:
  explicit StdioLink(char** argv) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 0 and 1
    // don't carry the flag. If the child inherited in[1], it would hold its own input open and
    // never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) Die("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. With out[1] still open here, read would not report end of
    // file after the server has gone.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // A blocking write could deadlock: the server may be stuck writing answers into a full pipe
    // while this side is stuck writing requests.
    fcntl(to_, F_SETFL, fcntl(to_, F_GETFL) | O_NONBLOCK);
    fcntl(from_, F_SETFL, fcntl(from_, F_GETFL) | O_NONBLOCK);
    // The same pipe size as the bridge asks for.
    fcntl(to_, F_SETPIPE_SZ, 1 << 20);
    fcntl(from_, F_SETPIPE_SZ, 1 << 20);
    chunk_.resize(256 << 10);
  }

  // Never waits. Once something is queued, later messages must join the queue behind it, or they
  // would land in the middle of a half-written line.
  void Send(const std::string& msg) override {
    if (!pending_.empty()) {
      pending_ += msg;
      pending_ += '\n';
      return;
    }
    // Message and line feed go out in one system call without first being copied together. The
    // const_casts only satisfy iovec's type; writev doesn't modify the data.
    iovec iov[2] = {{const_cast<char*>(msg.data()), msg.size()}, {const_cast<char*>("\n"), 1}};
    ssize_t n = writev(to_, iov, 2);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) Die("write to server failed");
      // A full pipe or an interrupted call counts as zero bytes written, so the whole message is
      // queued below.
      n = 0;
    }
    size_t total = msg.size() + 1;
    if (static_cast<size_t>(n) < total) {
      std::string all = msg + "\n";
      // Queues from offset n onwards. For a 10-byte message the total is 11; if 4 bytes were
      // written, the remaining 7, line feed included, are kept.
      pending_.append(all, static_cast<size_t>(n));
    }
  }

  // Flushes before each read, since the server may be unable to answer until it has the rest of a
  // queued request. Callers pass an empty vector: the return test looks at all of `out`, not just
  // at what this call added.
  void Receive(std::vector<std::string>& out) override {
    for (;;) {
      Flush();
      ssize_t n = read(from_, chunk_.data(), chunk_.size());
      if (n > 0) {
        in_.append(chunk_.data(), static_cast<size_t>(n));
        size_t begin = 0;
        for (size_t nl; (nl = in_.find('\n', begin)) != std::string::npos; begin = nl + 1) {
          // Empty lines are skipped. An unfinished last line stays in in_ until a later read
          // completes it.
          if (nl > begin) out.emplace_back(in_, begin, nl - begin);
        }
        in_.erase(0, begin);
        if (!out.empty()) return;
        continue;
      }
      if (n == 0) Die("server closed its output");
      if (errno != EAGAIN && errno != EINTR) Die("read from server failed");
      // Writability is watched only while something is queued. An idle pipe is nearly always
      // writable, so watching it regardless would turn this wait into a busy loop.
      pollfd fds[2] = {{from_, POLLIN, 0}, {to_, POLLOUT, 0}};
      poll(fds, pending_.empty() ? 1 : 2, -1);
    }
  }

  // The order matters: queued requests go out first, closing to_ then signals end of input, and
  // from_ stays open until the server has exited so that its last writes still have a reader.
  void Close() override {
    while (!pending_.empty()) {
      pollfd p{to_, POLLOUT, 0};
      poll(&p, 1, -1);
      Flush();
    }
    close(to_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(from_);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("server did not exit cleanly");
  }

 private:
  // Writes what the pipe accepts now and leaves the rest, in order, for the next call. Callers do
  // the waiting with poll.
  void Flush() {
    while (!pending_.empty()) {
      ssize_t n = write(to_, pending_.data(), pending_.size());
      if (n <= 0) return;
      pending_.erase(0, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  // Bytes accepted by Send but not yet by the pipe; may begin in the middle of a message.
  std::string pending_;
  std::string in_;
  std::vector<char> chunk_;
};

// A fixed pool of blocking connections, each with at most one exchange outstanding, marked by its
// busy flag. Callers must not have more requests in flight than there are connections.
class HttpLink : public Link {
 public:
  HttpLink(int port, size_t conns) : port_(port) {
    for (size_t i = 0; i < std::max<size_t>(conns, 1); i++) conns_.push_back(Connect());
    chunk_.resize(64 << 10);
  }

  void Send(const std::string& msg) override {
    Conn* c = nullptr;
    for (auto& conn : conns_) {
      if (!conn->busy) {
        c = conn.get();
        break;
      }
    }
    if (c == nullptr) Die("more messages in flight than connections");
    // A plain text search is enough for the messages built here: requests carry an unescaped "id":
    // member and the initialized notification has none.
    bool notification = msg.find("\"id\":") == std::string::npos;
    std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: application/json\r\n"
                      "Accept: application/json, text/event-stream\r\n";
    // Set only after the notification has been written, so neither initialize nor the notification
    // itself carries this header.
    if (initialized_) req += "Mcp-Protocol-Version: 2025-11-25\r\n";
    if (!session_.empty()) req += "Mcp-Session-Id: " + session_ + "\r\n";
    req += "Content-Length: " + std::to_string(msg.size()) + "\r\n\r\n";
    req += msg;
    WriteAll(c->fd, req);
    c->busy = true;
    c->notification = notification;
    if (notification) {
      // Its 202 carries nothing; take it now so the connection is free.
      initialized_ = true;
      std::vector<std::string> none;
      while (c->busy) ReadSome(*c, none);
    }
  }

  // Polls only busy connections and returns with nothing added when there are none. Otherwise it
  // loops until a complete answer arrives, because one read may bring only part of it.
  void Receive(std::vector<std::string>& out) override {
    for (;;) {
      std::vector<pollfd> fds;
      for (auto& c : conns_) {
        if (c->busy) fds.push_back({c->fd, POLLIN, 0});
      }
      if (fds.empty()) return;
      poll(fds.data(), fds.size(), -1);
      for (auto& p : fds) {
        if (p.revents != 0) ReadSome(*Find(p.fd), out);
      }
      if (!out.empty()) return;
    }
  }

  void Close() override {
    for (auto& c : conns_) close(c->fd);
  }

 private:
  struct Conn {
    int fd;
    bool busy = false;
    bool notification = false;
    std::string in;
  };

  std::unique_ptr<Conn> Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
    // Disables Nagle's algorithm, so a small request isn't held back waiting for an
    // acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    return c;
  }

  // One read from `c`; a complete answer frees the connection and, for a
  // request, adds its body to `out`.
  void ReadSome(Conn& c, std::vector<std::string>& out) {
    // One read per call: the sockets block, and poll vouches only for the first read.
    ssize_t n = read(c.fd, chunk_.data(), chunk_.size());
    if (n <= 0) Die("server closed a connection");
    c.in.append(chunk_.data(), static_cast<size_t>(n));
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string_view head(c.in.data(), end);
    size_t len = HeaderNumber(head, "content-length");
    // Needs the head, the 4-byte separator and the body. With end at 60 and a length of 100,
    // nothing is taken until 164 bytes are there.
    if (c.in.size() < end + 4 + len) return;
    if (!head.starts_with("HTTP/1.1 2")) Die("unexpected status: " + std::string(head));
    // The first answer with a session id sets it for all later requests.
    if (session_.empty()) session_ = Header(head, "mcp-session-id");
    if (!c.notification) out.emplace_back(c.in, end + 4, len);
    // `head` points into c.in, so this must come after its last use.
    c.in.erase(0, end + 4 + len);
    c.busy = false;
  }

  Conn* Find(int fd) {
    for (auto& c : conns_) {
      if (c->fd == fd) return c.get();
    }
    Die("unknown connection");
  }

  static void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("write to server failed");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Returns the first matching header's value without leading spaces, or an empty string. The name
  // matches in any case; the search starts after a line break, so the status line is never
  // considered.
  static std::string Header(std::string_view head, std::string_view name) {
    for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string_view::npos; pos += 2) {
      std::string_view line = head.substr(pos + 2);
      line = line.substr(0, line.find("\r\n"));
      if (line.size() > name.size() && line[name.size()] == ':' &&
          strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view v = line.substr(name.size() + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
    }
    return "";
  }

  // A missing or non-numeric value gives 0, so an answer without a length is complete at its blank
  // line.
  static size_t HeaderNumber(std::string_view head, std::string_view name) {
    std::string v = Header(head, name);
    size_t n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return n;
  }

  int port_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<char> chunk_;
  std::string session_;
  bool initialized_ = false;
};

// Returns a copy of the result, since the parsed document is local. A JSON-RPC error answer has no
// result member and therefore ends the run.
json::value ParseResult(const std::string& text, int64_t* id) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) Die("answer is not a JSON object: " + text);
  const json::object& obj = v.get_object();
  const json::value* idv = obj.if_contains("id");
  if (idv == nullptr || !idv->is_int64()) Die("answer without an integer id: " + text);
  *id = idv->get_int64();
  const json::value* result = obj.if_contains("result");
  if (result == nullptr) Die("answer without a result: " + text);
  return *result;
}

// Takes id 1, which is why RunCalls and RunList number from 2. The notification may go out only
// after the initialize answer has been checked.
void Handshake(Link& link) {
  link.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"roots":{"listChanged":true}},)"
      R"("clientInfo":{"name":"bench-limit","version":"1"},"protocolVersion":"2025-11-25"}})");
  std::vector<std::string> msgs;
  link.Receive(msgs);
  int64_t id = 0;
  json::value result = ParseResult(msgs.at(0), &id);
  if (id != 1 || !result.is_object() || !result.get_object().contains("protocolVersion")) {
    Die("bad initialize answer");
  }
  link.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}

// Tops the window up, then takes whatever answers have come. With a window of 64, three answers in
// one Receive let three new calls out.
void RunCalls(Link& link, long lines, long batch, long window) {
  const long total = lines * batch;
  const int64_t first_id = 2;
  std::vector<bool> seen(static_cast<size_t>(total), false);
  long sent = 0;
  long answered = 0;
  std::vector<std::string> msgs;
  std::string req;
  while (answered < total) {
    while (sent - answered < window && sent < total) {
      long line = sent / batch + 1;
      long k = sent % batch;
      req = R"({"jsonrpc":"2.0","id":)";
      req += std::to_string(first_id + sent);
      req += R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":")";
      // Inserted without escaping, so CallText must yield text that needs none in JSON.
      req += bench::CallText(line, k);
      req += R"("}}})";
      link.Send(req);
      sent++;
    }
    msgs.clear();
    link.Receive(msgs);
    for (const std::string& m : msgs) {
      int64_t id = 0;
      json::value result = ParseResult(m, &id);
      long idx = static_cast<long>(id - first_id);
      // The range test guards the index and rejects ids not sent yet; `seen` rejects a second
      // answer to the same call.
      if (idx < 0 || idx >= sent || seen[static_cast<size_t>(idx)]) Die("unexpected id: " + m);
      seen[static_cast<size_t>(idx)] = true;
      const json::value* text = nullptr;
      if (auto* content = result.as_object().if_contains("content");
          content != nullptr && content->is_array() && !content->get_array().empty()) {
        text = content->get_array()[0].as_object().if_contains("text");
      }
      std::string want = bench::CallText(idx / batch + 1, idx % batch);
      if (text == nullptr || !text->is_string() || text->get_string() != want) {
        Die("wrong answer for call " + std::to_string(idx) + ": " + m);
      }
      answered++;
    }
  }
}

// Pages strictly one at a time, since each cursor comes from the previous answer. 250 tools at 100
// to a page take three requests, ids 2 to 4.
void RunList(Link& link, long expect_tools) {
  std::string cursor;
  long tools = 0;
  int64_t next_id = 2;
  std::vector<std::string> msgs;
  do {
    std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id) +
                      R"(,"method":"tools/list","params":)";
    // The cursor is the server's own string, so it is serialized to escape whatever it contains.
    req += cursor.empty() ? "{}" : R"({"cursor":)" + json::serialize(json::string(cursor)) + "}";
    req += "}";
    link.Send(req);
    msgs.clear();
    link.Receive(msgs);
    int64_t id = 0;
    json::value result = ParseResult(msgs.at(0), &id);
    if (id != next_id) Die("unexpected id in tools/list answer");
    next_id++;
    const json::object& page = result.as_object();
    for (const json::value& t : page.at("tools").as_array()) {
      if (!t.as_object().at("name").is_string()) Die("tool without a name");
      tools++;
    }
    // Cleared first, so that a page without nextCursor ends the loop.
    cursor.clear();
    if (const json::value* c = page.if_contains("nextCursor"); c != nullptr && c->is_string()) {
      cursor = std::string(c->get_string());
    }
  } while (!cursor.empty());
  // A negative expectation, the default, skips the count check.
  if (expect_tools >= 0 && tools != expect_tools) {
    Die("listed " + std::to_string(tools) + " tools, want " + std::to_string(expect_tools));
  }
}

}  // namespace

int main(int argc, char** argv) {
  long lines = 1;
  long batch = 1;
  long window = 64;
  long expect_tools = -1;
  bool list = false;
  int port = 0;
  char** server = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    // A missing or non-numeric value becomes 0, which the size check below rejects for lines,
    // batch and window.
    auto next = [&]() -> long { return i + 1 < argc ? std::atol(argv[++i]) : 0; };
    if (a == "--lines") {
      lines = next();
    } else if (a == "--batch") {
      batch = next();
    } else if (a == "--window") {
      window = next();
    } else if (a == "--list") {
      list = true;
    } else if (a == "--expect-tools") {
      expect_tools = next();
    } else if (a == "--port") {
      port = static_cast<int>(next());
    } else if (a == "--") {
      // argv ends with a null pointer, so its tail can serve directly as the server's argument
      // vector.
      server = argv + i + 1;
      break;
    } else {
      Die("unknown argument " + std::string(a));
    }
  }
  if (lines < 1 || batch < 1 || window < 1) Die("sizes must be positive");
  if (port == 0 && (server == nullptr || *server == nullptr)) Die("no server given");
  // Writing to a server that has gone then fails with EPIPE and reaches Die, instead of the signal
  // killing the driver without a message.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Link> link;
  if (port != 0) {
    link = std::make_unique<HttpLink>(port, list ? 1 : std::min<long>(window, 256));
  } else {
    link = std::make_unique<StdioLink>(server);
  }
  Handshake(*link);
  if (list) {
    RunList(*link, expect_tools);
  } else {
    // Must equal the connection count given to HttpLink above; a larger window would make its Send
    // die.
    RunCalls(*link, lines, batch, port != 0 ? std::min<long>(window, 256) : window);
  }
  link->Close();
  return 0;
}
