// Call mode's runner: loads the configuration, runs the batch pipeline over
// standard input and output, and closes every server on the way out.
#pragma once

#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/io.h"
#include "logging/logger.h"

namespace tavrik::cli {

// Returns the exit status: 0 when every line was answered, 1 when the run
// failed as a whole, 2 for a configuration error.
int runCallImpl(const Context& ctx, const std::string& cfg_path, bool verbose,
                bool insecure_tls, io::Reader* in, io::Writer* out, io::Writer* err_out,
                const LookupEnvFunc& lookup_env, logging::Logger& logger);

}  // namespace tavrik::cli
