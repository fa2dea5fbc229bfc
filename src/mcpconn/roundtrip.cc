/*
 * Assembles a server's client from the bottom up: buildHTTPClient caps the dial limit, makes a
 * transport with it and puts the header stage on top. The header values go to the logger while
 * that stage is being made, so they are registered before a request can carry them. At run time
 * Start edits a copy of the request and hands context and handler on to the next stage.
 */
#include "mcpconn/roundtrip.h"

#include <algorithm>
#include <utility>

#include "mcpconn/transport.h"
#include "version/version.h"

namespace tavrik::mcpconn {

headerRoundTripper::headerRoundTripper(
    std::map<std::string, std::string> headers,
    std::shared_ptr<http::RoundTripper> next)
    : headers_(std::move(headers)), next_(std::move(next)) {}

void headerRoundTripper::Start(const Context& ctx, const http::Request& request,
                               std::shared_ptr<http::ResponseHandler> handler) {
  // The request is the caller's and const, so the headers are set on a copy.
  http::Request copy = request;
  copy.header.Set("User-Agent", version::UserAgent());
  // After User-Agent and the session's own headers, so configured ones win.
  for (const auto& [name, value] : headers_)
    copy.header.Set(http::CanonicalHeaderKey(name), value);
  // `copy` dies when this function returns, so next_ has to take what it needs from it before its
  // own Start returns.
  next_->Start(ctx, copy, std::move(handler));
}

std::shared_ptr<headerRoundTripper> newHeaderRoundTripper(
    std::map<std::string, std::string> headers,
    std::shared_ptr<http::RoundTripper> next, logging::Logger* logger) {
  if (!next) next = std::make_shared<http::Transport>(http::TransportOptions{});
  if (logger != nullptr) {
    // Unlike the values that loading registers, header values are secrets at
    // any length: a two-letter token is still a token.
    for (const auto& [name, value] : headers) logger->RegisterSecret(value);
  }
  // `headers` is moved from only here, after the loop has read its values.
  return std::make_shared<headerRoundTripper>(std::move(headers),
                                              std::move(next));
}

std::shared_ptr<http::RoundTripper> baseTransport(
    std::chrono::milliseconds dialTimeout, bool tlsSkipVerify) {
  http::TransportOptions options;
  options.connect_timeout = dialTimeout;
  options.tls_skip_verify = tlsSkipVerify;
  return std::make_shared<http::Transport>(options);
}

std::chrono::milliseconds dialTimeoutFor(const config::ServerConfig& cfg) {
  // A Timeout of 45000 gives 30 s and 5000 stays 5 s; an unset one counts as 60 s and so gives 30
  // s too.
  return std::min(ServerTimeout(cfg), maxDialTimeout);
}

std::shared_ptr<http::RoundTripper> buildHTTPClient(
    const config::ServerConfig& cfg, logging::Logger* logger,
    bool tlsSkipVerify) {
  return newHeaderRoundTripper(
      cfg.Headers, baseTransport(dialTimeoutFor(cfg), tlsSkipVerify), logger);
}

}  // namespace tavrik::mcpconn
