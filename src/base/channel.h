// A bounded, closable queue between threads, with waits that also end when a
// Context ends. Capacity 1 makes the one-slot hand-over of a single result: its
// producer never blocks on a consumer that has gone.
//
// Thread-safe. Every notification is made while holding the lock, so a
// receiver may destroy the channel as soon as its wait returns: no sender is
// still touching it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tavrik {

extern const Sentinel kChannelClosed;  // "channel closed"

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full. Fails with kChannelClosed once closed, or
  // with the context's error when it ends first.
  Status Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    // The lock is let go while the wake-up is unregistered, and another
    // sender may take the free place meanwhile: then wait again.
    while (!closed_ && items_.size() >= capacity_ && !ctx.Done()) {
      DoneCallback wake = WakeOnDone(ctx, lock);
      cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
      lock.unlock();
      wake.Reset();
      lock.lock();
    }
    if (closed_) return Fail(kChannelClosed);
    if (items_.size() >= capacity_) return Fail(*ctx.Err());
    items_.push_back(std::move(value));
    cv_.notify_all();
    return {};
  }
  Status Send(T value) { return Send(Context::Background(), std::move(value)); }

  // Never waits: false when full or closed.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
      cv_.notify_all();
    }
    return true;
  }

  // Waits for the next value. Fails with kChannelClosed once closed and
  // drained, or with the context's error when it ends first.
  Result<T> Recv(const Context& ctx) {
    std::unique_lock lock(mu_);
    // As in Send: another receiver may take the value while the lock is let
    // go; then wait again.
    while (!closed_ && items_.empty() && !ctx.Done()) {
      DoneCallback wake = WakeOnDone(ctx, lock);
      cv_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Done(); });
      lock.unlock();
      wake.Reset();
      lock.lock();
    }
    if (!items_.empty()) {
      // g++ 12 at -O2 takes the moved-from std::optional inside some T (an
      // optional Error) for uninitialized: its bug 80635, a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
      T value = std::move(items_.front());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      items_.pop_front();
      cv_.notify_all();
      return value;
    }
    if (closed_) return Fail(kChannelClosed);
    return Fail(*ctx.Err());
  }
  Result<T> Recv() { return Recv(Context::Background()); }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return value;
  }

  // Whether Close has been called.
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Later sends fail; values already queued can still be received.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
  }

 private:
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  // Registers Wake with `ctx`. OnDone runs the callback at once, on this
  // thread, when `ctx` has just ended, and Wake takes mu_: so `lock` is
  // released around the registration. The caller's wait re-checks its
  // condition afterwards, so nothing that happened meanwhile is missed.
  DoneCallback WakeOnDone(const Context& ctx, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    DoneCallback wake = ctx.OnDone([this] { Wake(); });
    lock.lock();
    return wake;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // Guarded by mu_.
  bool closed_ = false;  // Guarded by mu_.
};

}  // namespace tavrik
