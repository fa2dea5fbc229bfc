#include "base/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace tavrik {

Context SignalContext() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked here, before any thread starts, so every thread inherits the mask
  // and only the waiter below ever takes these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  static auto* root = new std::pair<Context, CancelFunc>(WithCancel(Context::Background()));
  static auto* waiter = new std::jthread([set] {
    int sig;
    bool first = true;
    while (sigwait(&set, &sig) == 0) {
      if (first) {
        first = false;
        root->second();
      }
    }
  });
  (void)waiter;
  return root->first;
}

}  // namespace tavrik
