// The process's root context, bound to the interrupt and termination signals.
#pragma once

#include "base/context.h"

namespace tavrik {

// Call once, from main, before any other thread exists. Ignores SIGPIPE (a
// closed pipe becomes a write error, not a crash) and returns a context that
// the first SIGINT or SIGTERM cancels; later ones are absorbed for the rest of
// the process's life. Children must not inherit what this changes: the
// process building block resets their signal dispositions and mask.
//
// On Windows the console's control events take the signals' place: Ctrl+C
// and Ctrl+Break are the interrupt; closing the console, logging off and
// shutting down are the termination, after which the system allows the
// process a few seconds to finish before it ends it.
Context SignalContext();

// Blocks SIGINT and SIGTERM in the calling thread. Meant for the program's
// earliest code, before libraries initialise: a signal that arrives while
// the process starts then waits, pending, for SignalContext to take it,
// instead of ending the process by its default action. On Windows, which
// has no signal mask, it installs the console control handler, which holds
// an early event for SignalContext the same way.
void BlockStopSignals();

}  // namespace tavrik
