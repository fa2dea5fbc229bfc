// The HTTP with server-sent events transport of MCP revision 2024-11-05.
//
// Start opens one event stream by GET; its first event names the address to
// which every message is then POSTed. The stream carries the server's
// messages for the rest of the session, whatever context opened it. There is
// no reconnection: when the stream ends or fails, or a POST fails, the
// session is over.
//
// The stream and every POST are read as they arrive by the HTTP client's own
// thread: no thread waits on them.
//
// Thread-safe: Send and SendAsync may be called from several threads at
// once; one reader calls Receive. Close waits for the stream and every POST
// to end.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "mcp/event_stream.h"
#include "mcp/internal/inbox.h"
#include "mcp/transport.h"

namespace tavrik::mcp {

class SSETransport final : public Transport {
 public:
  SSETransport(std::string endpoint,
               std::shared_ptr<http::RoundTripper> client);
  ~SSETransport() override;

  // Opens the stream and waits for its endpoint event; `ctx` bounds this
  // wait only. Errors: "invalid endpoint: %v", the GET's network failure,
  // "failed to connect: Not Found" (the status text), "missing endpoint:
  // first event is \"x\", want \"endpoint\"", "missing endpoint: endpoint
  // origin \"http://localhost:80\" does not match connection origin
  // \"http://127.0.0.1:80\"" (an address on another scheme, host or port,
  // to which nothing is ever sent), or "missing endpoint: " and the stream's
  // failure or the address's parse error.
  Status Start(const Context& ctx) override;
  // POSTs the message to the message address. A status outside 200 to 299
  // fails with "failed to write: 500 Internal Server Error" (the status
  // line); that and a network failure also end the session.
  Status Send(const Context& ctx, const Message& message) override;
  bool SendsAsync() const override { return true; }
  void SendAsync(const Context& ctx, const Message& message, SendDone done) override;
  // The next message (or batch of messages) of the stream; kEndOfStream when it ended (or the
  // transport closed), its read failure, or "failed to decode event: %v".
  Result<std::string> Receive() override;
  // Hands the stream's messages, then its end, to `sink` as they arrive, on
  // the HTTP client's thread, one call at a time.
  bool Subscribe(MessageSink sink) override;
  // Closes the stream; sends nothing.
  Status Close() override;

 private:
  class Opening;
  class StreamReader;
  class Post;

  SSETransport(std::string endpoint, std::shared_ptr<http::RoundTripper> client,
               std::pair<Context, CancelFunc> life);

  // Ends the session with `err` (none: the stream's orderly end); the first
  // end wins.
  void End(std::optional<Error> err);
  // Takes one event of the open stream: false once the session has ended.
  bool Take(Event& event);
  void Hold();
  void Release();

  const std::string endpoint_;
  const std::shared_ptr<http::RoundTripper> client_;
  // Ends at Close: bounds the stream and the POSTs.
  Context life_;
  CancelFunc end_life_;
  std::string message_url_;  // set once the endpoint event came, then only read

  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;            // Guarded by mu_.
  std::optional<Error> failure_;  // Guarded by mu_. The end's cause; none: EOF.
  size_t live_ = 0;               // Guarded by mu_. The stream and POSTs under way.
  internal::Inbox inbox_;
};

}  // namespace tavrik::mcp
