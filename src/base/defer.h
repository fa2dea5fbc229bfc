// Wake-ups that a busy thread holds back until it is about to wait.
//
// A thread that works through a burst of events, such as a server's reader
// with a buffer full of replies, would pay a context switch for every other
// thread it wakes per event; the woken thread often finds only that one
// event ready, and sleeps again. Inside a DeferScope, Defer queues the
// wake-up instead, and the thread runs the queue (FlushDeferred) before it
// next waits for anything that the woken threads might be needed for, and
// when the scope ends. Outside a scope, Defer runs the wake-up at once.
//
// Only wake-ups belong here, and sends whose point is to wake a peer with
// work: anything that must happen while the thread waits would then never
// happen.
#pragma once

#include <functional>
#include <vector>

namespace tavrik {

class DeferScope {
 public:
  DeferScope();
  // Runs what is still queued.
  ~DeferScope();
  DeferScope(const DeferScope&) = delete;
  DeferScope& operator=(const DeferScope&) = delete;

 private:
  bool outer_;  // the scope that was open before this one, if any
  // The thread's queue while this is its outermost scope.
  std::vector<std::function<void()>> queue_;
};

// Runs `wake` now, or queues it when the calling thread is inside a scope.
void Defer(std::function<void()> wake);

// Runs and clears the calling thread's queue.
void FlushDeferred();

// Whether the calling thread is inside a scope, so that what it defers
// leaves by the next FlushDeferred.
bool Deferring();

}  // namespace tavrik
