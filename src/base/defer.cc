#include "base/defer.h"

#include <utility>
#include <vector>

namespace tavrik {

namespace {

// Only trivially destructible thread-locals: the queue itself lives in the
// outermost scope, on the thread's stack. A thread-local with a destructor
// is destroyed as its thread ends, and with mingw's emulated thread-local
// storage that can happen after the storage has been released, crashing
// the program as its threads end.
thread_local bool deferring = false;
thread_local std::vector<std::function<void()>>* deferred = nullptr;

}  // namespace

DeferScope::DeferScope() : outer_(std::exchange(deferring, true)) {
  if (!outer_) deferred = &queue_;
}

DeferScope::~DeferScope() {
  FlushDeferred();
  deferring = outer_;
  if (!outer_) deferred = nullptr;
}

void Defer(std::function<void()> wake) {
  if (deferring) {
    deferred->push_back(std::move(wake));
  } else {
    wake();
  }
}

bool Deferring() { return deferring; }

void FlushDeferred() {
  // A wake-up may defer another (it runs on this thread, inside the scope):
  // take the queue first, and go on until it stays empty.
  while (deferred != nullptr && !deferred->empty()) {
    std::vector<std::function<void()>> now = std::move(*deferred);
    deferred->clear();
    for (auto& wake : now) wake();
  }
}

}  // namespace tavrik
