// The libcurl transport against a bare HTTP/1.1 server inside the test
// program: no fixture process, so it also runs where none can be started
// (a Windows build under wine), proving libcurl linked in and working.
#include "base/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/strings.h"

namespace tavrik::http {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
// Closing a listening socket wakes the thread blocked in accept.
void WakeAccept(Socket s) { closesocket(s); }
constexpr int kSendFlags = 0;
struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) { ::close(s); }
void WakeAccept(Socket s) {
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
}
// A client that went away must not end the test with SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
struct Winsock {};
#endif

// A listening socket on 127.0.0.1 and a port the system chose.
Socket Listen(int* port) {
  [[maybe_unused]] static Winsock winsock;
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
  *port = ntohs(addr.sin_port);
  return s;
}

// One request: its head (request line and headers) and its body.
struct Exchange {
  std::string head;
  std::string body;
};

// Serves requests one connection at a time, answering each with what
// `answer` makes of it, until destroyed. Requests are read up to a bound.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<std::string(const Exchange&)> answer)
      : answer_(std::move(answer)) {
    listener_ = Listen(&port_);
    if (listener_ != kNoSocket) thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    if (listener_ != kNoSocket) WakeAccept(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_ == kNoSocket ? 0 : port_; }
  std::string url(std::string_view path) const {
    return StrCat("http://127.0.0.1:", port_, path);
  }
  // What the server received. Read once the response came.
  std::vector<Exchange> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    for (;;) {
      Socket c = ::accept(listener_, nullptr, nullptr);
      if (c == kNoSocket) return;
      std::optional<Exchange> ex = ReadRequest(c);
      if (ex) {
        {
          std::lock_guard lock(mu_);
          seen_.push_back(*ex);
        }
        std::string reply = answer_(*ex);
        ::send(c, reply.data(), static_cast<int>(reply.size()), kSendFlags);
      }
      CloseSocket(c);
    }
  }

  static std::optional<Exchange> ReadRequest(Socket c) {
    constexpr size_t kLimit = 1 << 20;
    std::string in;
    char buf[4096];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0 || in.size() > kLimit) return std::nullopt;
      in.append(buf, static_cast<size_t>(n));
    }
    Exchange ex{in.substr(0, head_end + 2), in.substr(head_end + 4)};
    size_t want = 0;
    if (size_t at = ex.head.find("Content-Length: "); at != std::string::npos) {
      want = std::stoul(ex.head.substr(at + 16));
    }
    while (ex.body.size() < want && ex.body.size() <= kLimit) {
      int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      ex.body.append(buf, static_cast<size_t>(n));
    }
    return ex;
  }

  std::function<std::string(const Exchange&)> answer_;
  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Exchange> seen_;  // Guarded by mu_.
};

TransportOptions Hermetic() {
  TransportOptions o;
  o.lookup_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  o.connect_timeout = std::chrono::seconds(10);
  return o;
}

std::string Reply(std::string_view status, std::string_view body) {
  return StrCat("HTTP/1.1 ", status, "\r\nContent-Length: ", body.size(),
                "\r\nConnection: close\r\n\r\n", body);
}

TEST(LoopbackTransportTest, GetAndPostRoundTrip) {
  LoopbackServer server([](const Exchange& ex) {
    if (ex.head.starts_with("POST ")) return Reply("200 OK", ex.body);
    return Reply("404 Not Found", "none here");
  });
  ASSERT_GT(server.port(), 0);
  Transport transport(Hermetic());
  const std::string binary("line\r\nend\x1a\0\xff", 13);
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"GET", "GET", "", 404, "none here"},
      {"POST of bytes as they are", "POST", binary, 200, binary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.url = server.url("/mcp");
    req.body = c.body;
    auto resp = transport.RoundTrip(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ((*resp)->status(), c.want_status);
    auto body = (*resp)->ReadAll();
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_TRUE(*body == c.want_body) << *body;
  }
  std::vector<Exchange> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].head.starts_with("GET /mcp HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_THAT(seen[0].head, ::testing::HasSubstr(
                                StrCat("\r\nHost: 127.0.0.1:", server.port(), "\r\n")));
  EXPECT_TRUE(seen[1].head.starts_with("POST /mcp HTTP/1.1\r\n")) << seen[1].head;
  EXPECT_TRUE(seen[1].body == binary);
}

#ifdef _WIN32
// Elsewhere TransportTest has this one, beside its fixture servers.
TEST(LoopbackTransportTest, ConnectionRefusedNamesTheRequest) {
  int port = 0;
  Socket s = Listen(&port);
  ASSERT_NE(s, kNoSocket);
  CloseSocket(s);  // nothing listens there now
  Transport transport(Hermetic());
  Request req;
  req.url = StrCat("http://127.0.0.1:", port, "/mcp");
  auto resp = transport.RoundTrip(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().message(),
              ::testing::StartsWith(StrCat("Get \"", req.url, "\": Failed to connect to 127.0.0.1 port ",
                                           port)));
}
#endif

}  // namespace
}  // namespace tavrik::http
