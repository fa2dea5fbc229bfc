// The root context and the process's stop signals. SignalContext changes the
// whole process (its mask, its console handler) once for good: these tests
// have a program of their own.
#include "base/signals.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>

namespace tavrik {
namespace {

using std::chrono::seconds;

struct Stop {
  const char* name;
  int code;
};

#ifdef _WIN32
// Of the console's events only Ctrl+C can be sent here: wine refuses to
// generate Ctrl+Break, and no program can send the termination events. The
// handler treats them all alike.
const Stop kStops[] = {{"Ctrl+C", CTRL_C_EVENT}};
bool SendStop(const Stop& s) { return GenerateConsoleCtrlEvent(s.code, 0) != 0; }
bool CanSendStop() {
  // A process started without a console (its streams being pipes) gets one
  // of its own, so that the event reaches it and no other process.
  FreeConsole();
  return AllocConsole() != 0;
}
#else
const Stop kStops[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
// To the process, not a thread: any thread with the signals unblocked, the
// watcher alone here, takes it.
bool SendStop(const Stop& s) { return ::kill(::getpid(), s.code) == 0; }
bool CanSendStop() { return true; }
#endif

bool DoneWithin(const Context& ctx, Clock::duration limit) {
  auto [child, cancel] = WithTimeout(ctx, limit);
  child.Wait();
  return ctx.Err().has_value();
}

// One process, one root: the first stop cancels it, every later one of
// either kind is absorbed and the process lives on.
TEST(SignalContext, FirstStopCancelsLaterOnesAreAbsorbed) {
  BlockStopSignals();
  if (!CanSendStop()) GTEST_SKIP() << "no console to send control events through";
  Context ctx = SignalContext();
  EXPECT_FALSE(ctx.Err().has_value());
  ASSERT_TRUE(SendStop(kStops[0]));
  ASSERT_TRUE(DoneWithin(ctx, seconds(30))) << kStops[0].name << " did not cancel the root";
  EXPECT_EQ(ctx.Err()->message(), "context canceled");
  // Were a later one not absorbed, its default action would end this
  // program, and ctest would report that.
  for (int round = 0; round < 2; round++) {
    for (const Stop& s : kStops) {
      SCOPED_TRACE(s.name);
      ASSERT_TRUE(SendStop(s));
    }
  }
  // Still here, and the same root comes back.
  Context again = SignalContext();
  EXPECT_TRUE(again.Err().has_value());
}

}  // namespace
}  // namespace tavrik
