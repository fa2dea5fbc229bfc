// The console's control events stand for the signals: Ctrl+C and Ctrl+Break
// for the interrupt, closing the console window, logging off and shutting
// down for the termination. The system calls the handler on a thread of its
// own, so it may take locks and cancel the context directly.
#include "base/signals.h"

#include <windows.h>

#include <mutex>

namespace tavrik {

namespace {

struct State {
  std::mutex mu;
  bool pending = false;            // an event came before SignalContext. Guarded by mu.
  bool fired = false;              // the context was cancelled. Guarded by mu.
  CancelFunc* cancel = nullptr;    // set once by SignalContext. Guarded by mu.
};

State& state() {
  static auto* s = new State;  // never destroyed: the handler may run at exit
  return *s;
}

BOOL WINAPI OnControlEvent(DWORD event) {
  bool terminate = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
                   event == CTRL_SHUTDOWN_EVENT;
  if (!terminate && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.cancel == nullptr) {
      s.pending = true;
    } else if (!s.fired) {
      s.fired = true;
      (*s.cancel)();
    }
  }
  // The system ends the process as soon as the handler of a termination
  // event returns. Not returning leaves the run the time the system grants
  // (seconds) to stop its servers and exit by itself, as it does on SIGTERM.
  if (terminate) Sleep(INFINITE);
  return TRUE;  // handled: the default action (ending the process) never runs
}

void InstallHandler() {
  static const bool installed = [] {
    SetConsoleCtrlHandler(OnControlEvent, TRUE);
    return true;
  }();
  (void)installed;
}

}  // namespace

// Windows has no signal mask. Installing the handler this early does what
// blocking does elsewhere: an event during start-up is held for
// SignalContext instead of ending the process.
void BlockStopSignals() { InstallHandler(); }

Context SignalContext() {
  InstallHandler();
  static auto* root = new std::pair<Context, CancelFunc>(WithCancel(Context::Background()));
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.cancel == nullptr) {
    s.cancel = &root->second;
    // An event that came while the process started: the run begins
    // cancelled.
    if (s.pending) {
      s.fired = true;
      root->second();
    }
  }
  return root->first;
}

}  // namespace tavrik
