// The streamable HTTP transport of MCP.
//
// Every message is one POST to the endpoint. The answer to a request is a
// JSON body or an event stream carrying server messages and, at last, the
// response. After the handshake a GET opens the standalone event stream for
// server messages. A broken stream is resumed by GET with Last-Event-ID;
// closing sends DELETE. Nothing here holds a thread while it waits: every
// exchange is read as it arrives by the HTTP client's own thread, and the
// wait before a reconnection is a timer. A body or an
// event may carry a batch of messages (a JSON array), which is handed to the
// session whole, as any other message.
//
// Failure scenarios:
//  - 429, 500, 502, 503, 504 or a network failure of a POST refuse that one
//    message (kRejected); the session goes on.
//  - 404 means the session is gone (kSessionNotFound): the transport fails,
//    and no DELETE is sent at close.
//  - Any other error status, a changed Mcp-Session-Id, an undecodable event
//    or body, a malformed stream, a reconnection that gets an error status or
//    keeps failing, and a stream that keeps ending without progress fail the
//    transport: every later operation fails with that error, and Receive
//    returns it once the messages that arrived before it have been taken.
//  - A request's stream that ends before its response and never carried an
//    event id cannot be resumed: the request gets an error response
//    "request terminated without response".
//  - A JSON answer whose body ends early (short of its Content-Length, or a
//    chunked body cut off) gets the request an error response "<step>:
//    failed to read body: <cause>"; the session goes on.
//  - Close during a reconnection delay stops the wait at once.
//
// Thread-safe: Send and SendAsync may be called from several threads at
// once; one reader calls Receive. Close waits for every exchange of the
// transport to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "logging/logger.h"
#include "mcp/internal/inbox.h"
#include "mcp/transport.h"

namespace tavrik::mcp {

extern const Sentinel kSessionNotFound;  // "session not found"
extern const Sentinel kRejected;         // "rejected by transport"

// The wait before GET attempt `attempt` given `unit`, a uniform draw from
// [0, 1): nothing for attempt 0; for attempt n >= 1, d + unit × d where d is
// 1 second × 1.5^(n−1), at most 30 seconds.
Clock::duration ReconnectDelay(int attempt, double unit);

struct StreamableHTTPOptions {
  // Reconnection attempts of a GET.
  int max_retries = 5;
  // Whether to open the standalone stream after the handshake.
  bool standalone_stream = true;
  // The wait before GET attempt n (n >= 1). Empty: ReconnectDelay with a
  // random draw.
  std::function<Clock::duration(int attempt)> delay;
  // Receives the transport's warnings; may be null.
  logging::Logger* logger = nullptr;
};

class StreamableHTTPTransport final : public Transport {
 public:
  StreamableHTTPTransport(std::string endpoint,
                          std::shared_ptr<http::RoundTripper> client,
                          StreamableHTTPOptions options = {});
  ~StreamableHTTPTransport() override;

  // Sends nothing: the first message is the first request.
  Status Start(const Context& ctx) override;
  // POSTs the message, bounded by `ctx` (and, for a request, the reading of
  // its answer too). Errors: "sending \"m\": Unauthorized" and the other
  // texts of the status table, "mismatching session IDs %q and %q",
  // "sending \"m\": unsupported content type %q", or the transport's failure.
  Status Send(const Context& ctx, const Message& message) override;
  // Send without the wait: `done` gets its outcome once the answer's
  // headers have come, on the HTTP client's thread (or at once).
  bool SendsAsync() const override { return true; }
  void SendAsync(const Context& ctx, const Message& message, SendDone done) override;
  // The next server message; the transport's failure once it has failed
  // and every message that came before has been taken; kEndOfStream once
  // closed.
  Result<std::string> Receive() override;
  // Hands the server's messages, then the failure or kEndOfStream, to
  // `sink` as they arrive, on the HTTP client's thread (a failure found by a
  // reconnection timer, on that timer's thread), one call at a time.
  bool Subscribe(MessageSink sink) override;
  // DELETE (unless the server said the session is gone), then stops every
  // stream and waits for their tasks. Returns the DELETE's network failure.
  Status Close() override;
  // Stores the server's revision for the Mcp-Protocol-Version header and
  // opens the standalone stream, waiting for its answer's headers (bounded
  // by Close, not by `ctx`). Its failures fail the transport, so the next
  // Send reports them; it always returns success itself.
  Status Initialized(const Context& ctx,
                     const schema::InitializeResult& result) override;

 private:
  class Post;
  class Stream;
  class StreamGet;

  StreamableHTTPTransport(std::string endpoint,
                          std::shared_ptr<http::RoundTripper> client,
                          StreamableHTTPOptions options,
                          std::pair<Context, CancelFunc> life);

  void SetMCPHeaders(http::Request& request);
  Status CheckResponse(std::string_view label, const http::ResponseHead& head);
  // Takes the session id an answer names: a failure when it differs from
  // the one the session has.
  Status AdoptSessionID(const http::ResponseHead& head);
  void FailSession(const Error& err);
  std::optional<Error> Failure();
  bool Deliver(std::string message);
  void Warn(const std::string& message);
  std::string SessionID();
  // The wait before reconnection attempt `attempt`.
  Clock::duration DelayFor(int attempt) const;
  // Starts `request` as one of the transport's exchanges, which Close waits
  // for.
  void Begin(const Context& ctx, const http::Request& request,
             std::shared_ptr<http::ResponseHandler> handler);
  // Counts a piece of work (an exchange, a timer) that Close waits for.
  void Hold();
  void Release();

  const std::string endpoint_;
  const std::shared_ptr<http::RoundTripper> client_;
  const StreamableHTTPOptions options_;
  // Ends when the transport closes; every stream and wait hangs off it.
  Context life_;
  CancelFunc end_life_;

  std::mutex mu_;
  std::string protocol_version_;  // Guarded by mu_.
  std::string session_id_;        // Guarded by mu_.
  std::optional<Error> failure_;  // Guarded by mu_.
  bool closed_ = false;           // Guarded by mu_.
  internal::Inbox inbox_;

  std::mutex close_mu_;
  std::optional<Status> close_result_;  // Guarded by close_mu_.

  std::mutex live_mu_;
  std::condition_variable live_cv_;
  size_t live_ = 0;  // Guarded by live_mu_. Exchanges and timers under way.
};

}  // namespace tavrik::mcp
