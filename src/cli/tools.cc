#include "cli/tools.h"

#include "cli/exit.h"

namespace tavrik::cli {

// Stands in until the tool catalogue is wired up: says so plainly instead of
// pretending to have listed anything.
int runToolsImpl(const Context&, const std::string&, bool, bool, const std::string&,
                 io::Writer*, io::Writer*, const LookupEnvFunc&, logging::Logger& logger) {
  logger.Errorf("the tools command is not available in this build yet");
  return ExitInternal;
}

}  // namespace tavrik::cli
