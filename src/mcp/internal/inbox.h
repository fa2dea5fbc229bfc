// What an HTTP transport has received, on its way to the session: handed to
// a subscribed sink at once, on the thread that received it, or kept for a
// reader that calls Receive.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "mcp/transport.h"

namespace tavrik::mcp::internal {

class Inbox {
 public:
  // From now on every message and the end go to `sink`. Call before the
  // first message can arrive.
  void Subscribe(Transport::MessageSink sink) { sink_ = std::move(sink); }

  // Hands on one message: false once the inbox has ended, or the sink wants
  // nothing more.
  bool Deliver(std::string message) {
    if (sink_) {
      // One at a time, and never after the end, whichever threads deliver.
      std::lock_guard turn(sink_mu_);
      if (sink_ended_) return false;
      if (!sink_(std::move(message))) sink_ended_ = true;
      return !sink_ended_;
    }
    {
      std::lock_guard lock(mu_);
      if (end_) return false;
      messages_.push_back(std::move(message));
    }
    cv_.notify_all();
    return true;
  }

  // Ends the inbox with `why` (kEndOfStream: the orderly end); the first end
  // wins. Messages that came before it are still taken first, unless
  // `drop_waiting`.
  void End(const Error& why, bool drop_waiting = false) {
    if (sink_) {
      std::lock_guard turn(sink_mu_);
      if (sink_ended_) return;
      sink_ended_ = true;
      sink_(Fail(why));
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (end_) return;
      end_ = why;
      if (drop_waiting) messages_.clear();
    }
    cv_.notify_all();
  }

  // The next message, or the end once every message before it was taken.
  Result<std::string> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return end_ || !messages_.empty(); });
    if (messages_.empty()) return Fail(*end_);
    std::string message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

 private:
  Transport::MessageSink sink_;  // set before the first message, then only read
  std::mutex sink_mu_;
  bool sink_ended_ = false;  // Guarded by sink_mu_.

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;  // Guarded by mu_.
  std::optional<Error> end_;          // Guarded by mu_.
};

}  // namespace tavrik::mcp::internal
