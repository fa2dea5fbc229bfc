// Cancellation contexts: a tree of cancellation scopes with optional deadlines.
//
// Cancelling a context cancels every context derived from it. A derived
// context's deadline is the earlier of its own and its parent's. Err() tells
// why a context ended: kCanceled ("context canceled") or kDeadlineExceeded
// ("context deadline exceeded"). Deadlines fire from one timer thread, so no
// waiter polls.
//
// Everything that can block takes a `const Context&` first and must wake when
// it ends: register a callback with OnDone() and wake your own condition from
// it, or use Channel (base/channel.h), which does that already.
//
// Thread-safe: a Context may be used and cancelled from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tavrik {

extern const Sentinel kCanceled;          // "context canceled"
extern const Sentinel kDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

namespace context_internal {
struct State;
}

// Runs a callback when its context ends, until destroyed. The destructor
// unregisters the callback and, if it is running on another thread, waits for
// it to finish, so whatever the callback touches may be destroyed afterwards.
class [[nodiscard]] DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&& other) noexcept { *this = std::move(other); }
  DoneCallback& operator=(DoneCallback&& other) noexcept;
  ~DoneCallback() { Reset(); }
  void Reset();

 private:
  friend class Context;
  DoneCallback(std::shared_ptr<context_internal::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<context_internal::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root of every tree: never cancelled, no deadline.
  static Context Background();

  bool Done() const;
  // False for a context nothing can end (Background, WithoutCancel), whose
  // OnDone callbacks would only pile up.
  bool CanEnd() const;
  // kCanceled or kDeadlineExceeded once Done(); nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Calls `fn` once when this context ends; at once, on this thread, if it
  // already has. `fn` must not block and must not destroy the returned handle.
  DoneCallback OnDone(std::function<void()> fn) const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `until` passes; returns Done().
  bool WaitUntil(Clock::time_point until) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&,
                                                           Clock::time_point);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<context_internal::State> state)
      : state_(std::move(state)) {}
  std::shared_ptr<context_internal::State> state_;
};

// Cancels its context (with kCanceled) when called or destroyed, whichever
// comes first, and releases the context's timer and its link to the parent.
// Hold it for as long as the context is in use: it is the scope's "defer
// cancel()".
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  ~CancelFunc() { (*this)(); }
  void operator()();

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&,
                                                     Clock::time_point);
  explicit CancelFunc(std::shared_ptr<context_internal::State> state)
      : state_(std::move(state)) {}
  std::shared_ptr<context_internal::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Clock::time_point deadline);
// The deadline `timeout` from now; one beyond the clock's range is the
// latest the clock can express, never a wrapped time in the past.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Clock::duration timeout);
// A context that is never cancelled by `parent` and has no deadline.
Context WithoutCancel(const Context& parent);

}  // namespace tavrik
