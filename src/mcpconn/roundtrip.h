// A server's HTTP client: the libcurl transport with the server's dial limit
// and TLS choice, under the header stage that gives every request the
// program's User-Agent and the server's configured headers.
//
// Each call builds a new client with its own connection pool: nothing is
// shared between servers or between connection attempts.
//
// Thread-safe: a headerRoundTripper never changes after construction and may
// be used from any number of threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "config/config.h"
#include "logging/logger.h"

namespace tavrik::mcpconn {

// The upper bound of the connect (dial) time limit of HTTP connections.
inline constexpr std::chrono::milliseconds maxDialTimeout =
    std::chrono::seconds(30);

// The request stage every request of a server's HTTP client passes through.
class headerRoundTripper final : public http::RoundTripper {
 public:
  headerRoundTripper(std::map<std::string, std::string> headers,
                     std::shared_ptr<http::RoundTripper> next);

  // Sends a copy of `request` whose User-Agent is version::UserAgent() and
  // whose configured headers, under their canonical names, replace every
  // value the request had for them (so a configured User-Agent, Accept or
  // Content-Type wins). The response and error are next's, unchanged.
  void Start(const Context& ctx, const http::Request& request,
             std::shared_ptr<http::ResponseHandler> handler) override;

  const std::map<std::string, std::string>& headers() const { return headers_; }

 private:
  const std::map<std::string, std::string> headers_;
  const std::shared_ptr<http::RoundTripper> next_;
};

// The stage over `next` (absent: a transport with default settings). Every
// non-empty header value is registered with `logger` (when given) as a
// secret, whatever its length.
std::shared_ptr<headerRoundTripper> newHeaderRoundTripper(
    std::map<std::string, std::string> headers,
    std::shared_ptr<http::RoundTripper> next, logging::Logger* logger);

// The libcurl transport with connect limit `dialTimeout`, TCP keep-alive
// every 30 seconds, proxies from the process environment, and certificate
// and host-name verification unless `tlsSkipVerify`.
std::shared_ptr<http::RoundTripper> baseTransport(
    std::chrono::milliseconds dialTimeout, bool tlsSkipVerify);

// The dial limit of a server: its ServerTimeout, at most maxDialTimeout.
std::chrono::milliseconds dialTimeoutFor(const config::ServerConfig& cfg);

// The server's HTTP client: the header stage with the configured Headers over
// baseTransport(dialTimeoutFor(cfg), tlsSkipVerify). No overall time limit:
// each request is bounded by its own context.
std::shared_ptr<http::RoundTripper> buildHTTPClient(
    const config::ServerConfig& cfg, logging::Logger* logger,
    bool tlsSkipVerify);

}  // namespace tavrik::mcpconn
