#include "base/defer.h"

#include <utility>
#include <vector>

namespace tavrik {

namespace {

thread_local bool deferring = false;
thread_local std::vector<std::function<void()>> deferred;

}  // namespace

DeferScope::DeferScope() : outer_(std::exchange(deferring, true)) {}

DeferScope::~DeferScope() {
  FlushDeferred();
  deferring = outer_;
}

void Defer(std::function<void()> wake) {
  if (deferring) {
    deferred.push_back(std::move(wake));
  } else {
    wake();
  }
}

bool Deferring() { return deferring; }

void FlushDeferred() {
  // A wake-up may defer another (it runs on this thread, inside the scope):
  // take the queue first, and go on until it stays empty.
  while (!deferred.empty()) {
    std::vector<std::function<void()>> now = std::move(deferred);
    deferred.clear();
    for (auto& wake : now) wake();
  }
}

}  // namespace tavrik
