#include "cli/run.h"

#include "cli/exit.h"

namespace tavrik::cli {

// Stands in until the batch pipeline is wired up: says so plainly instead of
// pretending to have run.
int runCallImpl(const Context&, const std::string&, bool, bool, io::Reader*, io::Writer*,
                io::Writer*, const LookupEnvFunc&, logging::Logger& logger) {
  logger.Errorf("call mode is not available in this build yet");
  return ExitInternal;
}

}  // namespace tavrik::cli
