// HTTP requests over libcurl, for the remote MCP transports.
//
// A RoundTripper starts a request and hands the response to a handler as it
// arrives: its head, then its body piece by piece, then its end, so that a
// request costs no thread while it waits and event streams are read as they
// come. RoundTrip wraps that for a caller that may block: it returns once the
// head has arrived, and the body is then pulled from the Response. Stages
// that edit requests (such as the one adding configured headers) are
// RoundTrippers wrapping another one; the innermost is a Transport, which
// owns one libcurl multi handle (the connection and DNS cache of one server)
// driven by one event thread.
//
// The context given to RoundTrip bounds the whole exchange, body included:
// when it ends, the transfer is removed from its connection at once (the
// connection is closed, or its HTTP/2 stream reset) without waiting for the
// server, and the waiting RoundTrip or Read fails with the context's error.
//
// Thread-safe: Start and RoundTrip may be called from any number of threads
// at once, a handler's own calls included. A Response belongs to one reader
// at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace tavrik::http {

// A header set in sending order. Names compare without regard to ASCII case;
// each entry keeps the name as it was given.
class Header {
 public:
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& entries() const {
    return entries_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// `name` in canonical form: the first letter and every letter after a "-"
// upper case, the others lower case ("x-api-key" is "X-Api-Key"). A name
// holding a byte that header names do not allow is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The standard reason phrase of `code` ("Not Found"), or "" for a code
// without one.
std::string_view StatusText(int code);

// `url` as failure messages show it: a password in its user information is
// replaced by "***" ("http://user:***@host/"), whatever its length or
// spelling, also in texts that are no valid URL (read as SplitURL does).
std::string DisplayURL(std::string_view url);

struct Request {
  std::string method = "GET";  // upper case: GET, POST, DELETE, ...
  std::string url;
  Header header;
  std::string body;  // sent when not empty, or always for POST
};

// What a response's final status line and headers say.
struct ResponseHead {
  int status = 0;
  // The status line after the protocol: "404 Not Found"; the reason is the
  // server's, or the standard one when the server gave none (HTTP/2).
  std::string status_line;
  Header header;
};

// Receives one exchange as it arrives. Every call comes from the thread that
// drives the transfer (a Transport's own), one at a time, and must not block
// it: a handler parses and hands on, it never waits.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // The final status and headers, once. False stops the transfer; OnEnd
  // follows.
  virtual bool OnHead(const ResponseHead& head) = 0;
  // The next piece of the body. False stops the transfer; OnEnd follows.
  virtual bool OnBody(std::string_view piece) = 0;
  // Exactly once, last: success when the body ended, or why the exchange
  // failed: before the head, RoundTrip's error; after it, the body's.
  virtual void OnEnd(Status end) = 0;
};

// A response whose status and headers have arrived and whose body is pulled
// with Read(). Destroying it before the body has ended aborts the transfer
// and closes (or, for HTTP/2, resets) its connection.
class Response {
 public:
  class Buffer;
  Response(std::shared_ptr<Buffer> buffer, CancelFunc stop, ResponseHead head);
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int status() const { return head_.status; }
  const std::string& status_line() const { return head_.status_line; }
  const Header& header() const { return head_.header; }
  const ResponseHead& head() const { return head_; }

  // The next piece of the body, or "" once it has ended. Fails with the
  // transfer's error: the context's error (kCanceled or kDeadlineExceeded in
  // its chain) once the request's context ended, or the network failure.
  Result<std::string> Read();
  // The rest of the body; fails with "body exceeds N bytes" once more than
  // `limit` bytes came, reading no further.
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);

 private:
  std::shared_ptr<Buffer> buffer_;
  CancelFunc stop_;  // ends the exchange when the response goes
  ResponseHead head_;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Starts sending `request`; `handler` hears of the response as it comes.
  // `ctx` bounds the exchange, body included. A request that cannot start
  // (an invalid header, a closed transport) ends at once, on this thread.
  // Failures read `<Op> "<url>": <cause>` (the URL as DisplayURL shows it),
  // Op being the method as "Get", "Post", "Delete"; the cause is the
  // network or TLS failure, or the context's error (kept in the chain).
  virtual void Start(const Context& ctx, const Request& request,
                     std::shared_ptr<ResponseHandler> handler) = 0;
  // Sends `request` and waits for the response's status and headers, with
  // the failures of Start.
  Result<std::unique_ptr<Response>> RoundTrip(const Context& ctx,
                                              const Request& request);
};

struct TransportOptions {
  // Limit of connecting, TLS handshake included.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Accept any server certificate and host name.
  bool tls_skip_verify = false;
  // Where HTTP_PROXY, HTTPS_PROXY and NO_PROXY are read (upper or lower
  // case), per request. Empty: the process environment.
  LookupEnvFunc lookup_env;
};

// The libcurl transport: redirects followed (POST stays POST), HTTP/2 over
// TLS, TCP keep-alive every 30 seconds, up to 100 idle connections kept for at
// most 90 seconds, no overall time limit, no "Expect: 100-continue" wait, and
// the proxy chosen per request by ProxyForURL. Header names and values are
// checked before sending: a line break in a value never reaches the wire.
// A request body is sent again only when a response asks for it (a
// redirect): a kept-alive connection that closes without answering fails the
// request with "Empty reply from server", as a fresh one does, since the
// server may have acted on it.
class Transport final : public RoundTripper {
 public:
  explicit Transport(TransportOptions options);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void Start(const Context& ctx, const Request& request,
             std::shared_ptr<ResponseHandler> handler) override;

 private:
  class Loop;
  const TransportOptions options_;
  std::unique_ptr<Loop> loop_;
};

// The proxy for a request to `url`, or "" to connect directly. https URLs use
// HTTPS_PROXY, http URLs HTTP_PROXY (each upper case first, then lower case);
// NO_PROXY (or no_proxy) lists exceptions: "*", host names (matching
// themselves and their subdomains; a leading "." or "*." matches subdomains
// only), IP addresses and CIDR ranges, each optionally with ":port". Loopback
// hosts (localhost, 127.0.0.0/8, ::1) never use a proxy. In a CGI
// environment (REQUEST_METHOD set) an http proxy is refused, since HTTP_PROXY
// there may come from a request's "Proxy:" header.
Result<std::string> ProxyForURL(std::string_view url,
                                const LookupEnvFunc& lookup_env);

}  // namespace tavrik::http
