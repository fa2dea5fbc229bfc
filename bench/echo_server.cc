// A fast MCP echo server, the peer of every throughput benchmark.
//
//   bench_echo_server [--tools N] [--page-size P] [--stats FILE]
//   bench_echo_server --http [--tools N] [--page-size P] [--stats FILE]
//
// Over stdio it reads newline-delimited JSON-RPC from its standard input and
// answers on its standard output: initialize, tools/list (N tools, P to a
// page, the cursor being the offset of the next page), tools/call of any tool
// (the result's one text item is the call's "text" argument, or the
// arguments' JSON when there is none) and ping. Notifications are read and
// ignored. It exits at the end of its input.
//
// With --http it serves the same over streamable HTTP on 127.0.0.1, on a port
// of the kernel's choosing that it prints as its first line of output: POST
// with one message answered as application/json (202 for a notification),
// 405 to GET (no standalone stream), 200 to DELETE. Connections are kept
// alive. It exits when its standard input ends, or after --max-seconds.
//
// Single-threaded, buffered: everything read in one go is answered in one
// write. With --stats it writes "user_s sys_s maxrss_kib" of itself at exit,
// so that a run's CPU time can be split between the bridge and this peer.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace {

namespace json = boost::json;

struct Options {
  int tools = 1;
  int page_size = 100;
  bool http = false;
  int max_seconds = 900;
  std::string stats;
};

Options opts;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, -1);
        continue;
      }
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendString(std::string& out, std::string_view s) {
  out += json::serialize(json::string_view(s.data(), s.size()));
}

std::string ToolName(int i) {
  if (i == 0) return "echo";
  char buf[32];
  std::snprintf(buf, sizeof buf, "tool_%04d", i);
  return buf;
}

void AppendToolsPage(std::string& out, std::string_view cursor) {
  int start = 0;
  std::from_chars(cursor.data(), cursor.data() + cursor.size(), start);
  int end = std::min(opts.tools, start + opts.page_size);
  out += R"({"tools":[)";
  for (int i = start; i < end; i++) {
    if (i > start) out += ',';
    out += R"({"name":")";
    out += ToolName(i);
    out += R"(","description":"Returns its text argument unchanged (tool )";
    out += std::to_string(i);
    out += R"lit().","inputSchema":{"type":"object","properties":{"text":{"type":"string","description":"what to echo"}},"required":["text"]}})lit";
  }
  out += ']';
  if (end < opts.tools) {
    out += R"(,"nextCursor":")";
    out += std::to_string(end);
    out += '"';
  }
  out += '}';
}

// Appends the answer to one message, if it is a request. Returns whether it
// was one.
bool Answer(std::string_view text, std::string& out) {
  unsigned char storage[8192];
  json::monotonic_resource mr(storage, sizeof storage);
  json::error_code ec;
  json::value msg = json::parse(json::string_view(text.data(), text.size()), ec, &mr);
  if (ec || !msg.is_object()) return false;
  const json::object& obj = msg.get_object();
  const json::value* id = obj.if_contains("id");
  const json::value* method = obj.if_contains("method");
  if (id == nullptr || method == nullptr || !method->is_string()) return false;
  std::string_view m(method->get_string().data(), method->get_string().size());
  const json::value* params = obj.if_contains("params");

  out += R"({"jsonrpc":"2.0","id":)";
  out += json::serialize(*id);
  if (m == "tools/call") {
    out += R"(,"result":{"content":[{"type":"text","text":)";
    const json::value* args = nullptr;
    if (params != nullptr && params->is_object()) args = params->get_object().if_contains("arguments");
    const json::value* t = nullptr;
    if (args != nullptr && args->is_object()) t = args->get_object().if_contains("text");
    if (t != nullptr && t->is_string()) {
      AppendString(out, std::string_view(t->get_string().data(), t->get_string().size()));
    } else {
      AppendString(out, args != nullptr ? json::serialize(*args) : "{}");
    }
    out += "}]}}\n";
  } else if (m == "initialize") {
    out += R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)"
           R"("serverInfo":{"name":"bench-echo","version":"1.0.0"}}})"
           "\n";
  } else if (m == "tools/list") {
    std::string_view cursor;
    if (params != nullptr && params->is_object()) {
      if (const json::value* c = params->get_object().if_contains("cursor"); c && c->is_string()) {
        cursor = std::string_view(c->get_string().data(), c->get_string().size());
      }
    }
    out += R"(,"result":)";
    AppendToolsPage(out, cursor);
    out += "}\n";
  } else if (m == "ping") {
    out += ",\"result\":{}}\n";
  } else {
    out += R"(,"error":{"code":-32601,"message":"method not found"}})"
           "\n";
  }
  return true;
}

void WriteStats() {
  if (opts.stats.empty()) return;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  FILE* f = std::fopen(opts.stats.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "%ld.%06ld %ld.%06ld %ld\n", static_cast<long>(ru.ru_utime.tv_sec),
               static_cast<long>(ru.ru_utime.tv_usec), static_cast<long>(ru.ru_stime.tv_sec),
               static_cast<long>(ru.ru_stime.tv_usec), ru.ru_maxrss);
  std::fclose(f);
}

int ServeStdio() {
  std::string in;
  std::string out;
  size_t begin = 0;
  std::vector<char> chunk(1 << 20);
  for (;;) {
    ssize_t n = read(0, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(chunk.data(), static_cast<size_t>(n));
    for (;;) {
      size_t nl = in.find('\n', begin);
      if (nl == std::string::npos) break;
      std::string_view line(in.data() + begin, nl - begin);
      begin = nl + 1;
      if (!line.empty()) Answer(line, out);
    }
    in.erase(0, begin);
    begin = 0;
    if (!out.empty()) {
      WriteAll(1, out);
      out.clear();
    }
  }
  return 0;
}

// ---- streamable HTTP ----

struct Conn {
  int fd;
  std::string in;
  std::string out;
  bool continued = false;  // 100 Continue sent for the request at the front
};

bool HeaderIs(std::string_view head, std::string_view name, std::string_view value) {
  // Case-insensitive search for "\r\nname: value".
  for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string_view::npos; pos += 2) {
    std::string_view line = head.substr(pos + 2);
    line = line.substr(0, line.find("\r\n"));
    if (line.size() < name.size() + 1) continue;
    if (strncasecmp(line.data(), name.data(), name.size()) != 0 || line[name.size()] != ':') continue;
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return v.size() == value.size() && strncasecmp(v.data(), value.data(), v.size()) == 0;
  }
  return false;
}

size_t ContentLength(std::string_view head) {
  for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string_view::npos; pos += 2) {
    std::string_view line = head.substr(pos + 2);
    line = line.substr(0, line.find("\r\n"));
    constexpr std::string_view kName = "content-length:";
    if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      size_t n = 0;
      std::from_chars(v.data(), v.data() + v.size(), n);
      return n;
    }
  }
  return 0;
}

void Respond(Conn& c, std::string_view status, std::string_view body, bool json_body,
             bool session_header) {
  c.out += "HTTP/1.1 ";
  c.out += status;
  c.out += "\r\nContent-Length: ";
  c.out += std::to_string(body.size());
  if (json_body) c.out += "\r\nContent-Type: application/json";
  if (session_header) c.out += "\r\nMcp-Session-Id: bench-session-1";
  c.out += "\r\n\r\n";
  c.out += body;
}

// Answers every complete request in c.in. Returns false to drop the
// connection.
bool ServeRequests(Conn& c) {
  size_t begin = 0;
  std::string reply;
  for (;;) {
    size_t end = c.in.find("\r\n\r\n", begin);
    if (end == std::string::npos) break;
    std::string_view head(c.in.data() + begin, end - begin);
    size_t body_len = ContentLength(head);
    size_t body_begin = end + 4;
    if (c.in.size() - body_begin < body_len) {
      // Curl may wait for this before sending a larger body; answered once
      // per request.
      if (!c.continued && HeaderIs(head, "expect", "100-continue")) {
        WriteAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
        c.continued = true;
      }
      break;
    }
    c.continued = false;
    std::string_view body(c.in.data() + body_begin, body_len);
    if (head.starts_with("POST ")) {
      reply.clear();
      if (Answer(body, reply)) {
        reply.pop_back();  // the line feed of the stdio framing
        Respond(c, "200 OK", reply, true, body.find("\"initialize\"") != std::string_view::npos);
      } else {
        Respond(c, "202 Accepted", "", false, false);
      }
    } else if (head.starts_with("DELETE ")) {
      Respond(c, "200 OK", "", false, false);
    } else if (head.starts_with("GET ")) {
      Respond(c, "405 Method Not Allowed", "", false, false);
    } else {
      Respond(c, "400 Bad Request", "", false, false);
      return false;
    }
    begin = body_begin + body_len;
  }
  c.in.erase(0, begin);
  return true;
}

int ServeHTTP() {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 1024) != 0) {
    std::perror("bind/listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port)) + "\n";
  WriteAll(1, port);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.max_seconds);
  std::map<int, std::unique_ptr<Conn>> conns;
  std::vector<pollfd> fds;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) break;
    fds.clear();
    fds.push_back({0, POLLIN, 0});
    fds.push_back({lfd, POLLIN, 0});
    for (auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[0].revents != 0) {
      char b[256];
      if (read(0, b, sizeof b) <= 0) break;  // our input ended: time to go
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) break;
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns.emplace(cfd, std::make_unique<Conn>(Conn{cfd, {}, {}, false}));
      }
    }
    for (size_t i = 2; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      auto it = conns.find(fds[i].fd);
      Conn& c = *it->second;
      bool keep = true;
      for (;;) {
        ssize_t r = read(c.fd, chunk.data(), chunk.size());
        if (r > 0) {
          c.in.append(chunk.data(), static_cast<size_t>(r));
          continue;
        }
        if (r == 0) keep = false;
        if (r < 0 && errno != EAGAIN && errno != EINTR) keep = false;
        break;
      }
      if (!ServeRequests(c)) keep = false;
      if (!c.out.empty()) {
        WriteAll(c.fd, c.out);
        c.out.clear();
      }
      if (!keep) {
        close(c.fd);
        conns.erase(it);
      }
    }
  }
  for (auto& [fd, c] : conns) close(fd);
  close(lfd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--tools") {
      opts.tools = std::atoi(next());
    } else if (a == "--page-size") {
      opts.page_size = std::atoi(next());
    } else if (a == "--http") {
      opts.http = true;
    } else if (a == "--max-seconds") {
      opts.max_seconds = std::atoi(next());
    } else if (a == "--stats") {
      opts.stats = next();
    } else {
      std::fprintf(stderr, "bench_echo_server: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (opts.tools < 1) opts.tools = 1;
  if (opts.page_size < 1) opts.page_size = 1;
  int rc = opts.http ? ServeHTTP() : ServeStdio();
  WriteStats();
  return rc;
}
