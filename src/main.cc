// tavrik: runs MCP server tools for callers that speak the OpenAI
// tool-calling convention. See cli/cli.h for the commands.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/io.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/startup.h"
#include "base/task.h"
#include "cli/cli.h"

#if defined(__ELF__)
// The dynamic loader runs this before any library's initialiser and before
// our own static objects are built: an interrupt from then on is held
// pending until SignalContext takes it, where otherwise it would end the
// process by its default action while it starts.
[[gnu::used, gnu::section(".preinit_array")]] static void (*block_early)(int, char**, char**) =
    [](int, char**, char**) { tavrik::BlockStopSignals(); };
#endif

int main(int argc, char** argv) {
  // Where no loader hook ran first (Windows), as early as the program can.
  tavrik::BlockStopSignals();
  tavrik::UseBinaryStandardStreams();
  // JSON nested 10,000 levels deep, which callers and servers may send, is
  // read, copied and freed recursively: every thread gets the usual 8 MiB
  // stack even under a lower stack limit (with 1 MiB the reading overflows).
  constexpr size_t kStackSize = size_t{8} << 20;
  (void)tavrik::SetThreadStackSize(kStackSize);
  // Before any thread starts, so that every thread inherits the signal mask.
  tavrik::Context ctx = tavrik::SignalContext();
  std::vector<std::string> args = tavrik::ProgramArgs(argc, argv);
  tavrik::io::FdReader in(tavrik::io::StandardInput());
  tavrik::io::FdWriter out(tavrik::io::StandardOutput());
  tavrik::io::FdWriter err(tavrik::io::StandardError());
  // The work runs on a stack of that size: this thread's own, which the
  // stack limit sizes, when the limit allows it (the usual 8 MiB does), and
  // a thread's otherwise. Running here spares a short run the start of a
  // thread and the wait for its end.
  int code = 0;
  auto run = [&] {
    code = tavrik::cli::Run(ctx, args, &in, &out, &err, tavrik::LookupProcessEnv);
  };
  if (tavrik::MainThreadStackAtLeast(kStackSize)) {
    run();
  } else {
    std::thread(run).join();
  }
  // Every write went straight to its descriptor, so there is nothing to
  // flush. Tasks may still be blocked on servers that never answered; the
  // process must not wait for them or run destructors under them. A server
  // whose close ran out of time would then live on: stop it here, as the
  // close would have.
  tavrik::Process::KillAll();
  std::_Exit(code);
}
