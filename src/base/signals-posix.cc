#include "base/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

namespace tavrik {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Context SignalContext() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = StopSignals();
  // Blocked here too (the entry point normally did it long before), before
  // any thread starts, so every thread inherits the mask and only the waiter
  // below ever takes these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  static auto* root = new std::pair<Context, CancelFunc>(WithCancel(Context::Background()));
  // A signal that came while the process started is taken here, so that
  // the run it interrupts begins cancelled rather than racing the waiter.
  bool pending = false;
  if (sigset_t now; sigpending(&now) == 0) {
    pending = sigismember(&now, SIGINT) == 1 || sigismember(&now, SIGTERM) == 1;
  }
  if (pending) {
    timespec no_wait{};
    while (sigtimedwait(&set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
    root->second();
  }
  // One waiter, for as long as the process lives: detached, it owns nothing
  // that has to be freed at the end.
  static const bool waiting = [&] {
    std::thread([set, first = !pending]() mutable {
      int sig;
      while (sigwait(&set, &sig) == 0) {
        if (first) {
          first = false;
          root->second();
        }
      }
    }).detach();
    return true;
  }();
  (void)waiting;
  return root->first;
}

}  // namespace tavrik
