// What a session needs of a transport: start, send one message, receive the
// next one, close. The stdio, streamable-HTTP and SSE transports provide it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "schema/types.h"

namespace tavrik::mcp {

// The most a single message from a server may take. A server that sends
// more in one message (an endless line or event) fails with
// MessageTooLarge() instead of growing tavrik until the system stops it.
inline constexpr size_t kMaxMessageSize = size_t{64} << 20;
// "server message exceeds 64 MiB"
Error MessageTooLarge();

// Receive() fails with this at the orderly end of the stream.
extern const Sentinel kEndOfStream;  // "EOF"

// One outgoing JSON-RPC message and what the transport needs to know of it.
struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind;
  std::string_view json;    // compact JSON text, no line end
  std::string_view method;  // of a request or notification; empty for a response
  std::string_view id;      // JSON text of the request's id, or of the id answered
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Starts the transport (stdio: starts the child; SSE: opens the stream and
  // waits for its endpoint). `ctx` bounds the start only.
  virtual Status Start(const Context& ctx) = 0;
  // Sends one message. Any number of threads may call it at once (an HTTP
  // POST of one request must not hold up another); a transport whose medium
  // carries one message at a time serialises the writes itself. `ctx`
  // bounds the send (an HTTP POST and the wait for its answer's headers).
  // A context that ends before anything was sent fails it with the
  // context's own error, unchanged.
  virtual Status Send(const Context& ctx, const Message& message) = 0;
  using SendDone = std::function<void(Status)>;
  // Whether SendAsync sends without holding up the caller (HTTP: the
  // exchange is read by the client's own thread); the session otherwise
  // gives a send that must wait a task of its own.
  virtual bool SendsAsync() const { return false; }
  // Sends one message and hands `done` what Send would have returned; the
  // message's texts are copied before it returns. Unless SendsAsync, this
  // is Send, waiting as Send does.
  virtual void SendAsync(const Context& ctx, const Message& message, SendDone done) {
    done(Send(ctx, message));
  }
  // Sends one message only if that needs no waiting, neither for the medium
  // nor for another sender: true once sent, false when nothing of it was
  // sent and it must go through Send, or the failure Send would report. Lets
  // a thread that must not block send when the way is clear. The default
  // never sends.
  virtual Result<bool> TrySend(const Message& message) {
    (void)message;
    return false;
  }
  // Sends as many of `messages` as it can without waiting, from the first,
  // each whole: how many were sent, or the failure Send would report when
  // none was. For a medium that carries a stream of messages one write for
  // several costs the peer one wake-up instead of one each. The default
  // sends them one by one through TrySend.
  virtual Result<size_t> TrySendSome(std::span<const Message> messages) {
    size_t sent = 0;
    for (const Message& m : messages) {
      Result<bool> one = TrySend(m);
      if (!one && sent == 0) return Fail(one.error());
      if (!one || !*one) break;
      sent++;
    }
    return sent;
  }
  // Whether the medium carries one message at a time, in order (a pipe):
  // the session then queues what cannot leave at once and sends it from one
  // task, instead of one waiting sender per message.
  virtual bool OneAtATime() const { return false; }
  // Blocks for the next message, kEndOfStream, or a failure. Only the
  // session's reader thread calls it. Close() makes it return.
  virtual Result<std::string> Receive() = 0;
  // The next message if it has arrived already, nullopt when getting it
  // would mean waiting; or a failure Receive would report. Lets the reader
  // tell a burst of messages from a lull. The default never has one ready.
  virtual Result<std::optional<std::string>> ReceiveReady() { return std::nullopt; }
  // What a transport that reads as messages arrive hands over: each
  // message, then once its end or failure, as Receive would report them.
  // Returning false stops the reading, and no call follows.
  using MessageSink = std::function<bool(Result<std::string>)>;
  // Hands every incoming message to `sink` where it arrives (stdio: on the
  // loop's thread; HTTP: on the client's), one call at a time, in place of
  // Receive; false when this transport cannot (the caller then reads with
  // Receive on a thread of its own). The sink must not block. Close
  // returns only once the sink has had its last call.
  virtual bool Subscribe(MessageSink sink) {
    (void)sink;
    return false;
  }
  // Closes the transport and ends Receive(). Blocks until done (stdio: the
  // close sequence of the child). Returns the child's exit failure if any.
  virtual Status Close() = 0;
  // Called once the handshake has stored the server's answer (streamable
  // HTTP sets its protocol header and opens its standalone stream here).
  virtual Status Initialized(const Context& ctx, const schema::InitializeResult& result) {
    (void)ctx;
    (void)result;
    return {};
  }

 protected:
  // Send for a transport whose SendAsync never waits: starts the send and
  // waits for its outcome.
  Status AwaitSend(const Context& ctx, const Message& message) {
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Status> status;  // Guarded by mu.
    };
    auto outcome = std::make_shared<Outcome>();
    SendAsync(ctx, message, [outcome](Status st) {
      std::lock_guard lock(outcome->mu);
      outcome->status = std::move(st);
      outcome->cv.notify_all();
    });
    std::unique_lock lock(outcome->mu);
    outcome->cv.wait(lock, [&] { return outcome->status.has_value(); });
    return std::move(*outcome->status);
  }
};

}  // namespace tavrik::mcp
