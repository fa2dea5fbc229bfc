// The tools command's runner: connects every configured server, lists its
// tools and writes one document in `format` ("openai" or "full").
#pragma once

#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/io.h"
#include "logging/logger.h"

namespace tavrik::cli {

// Returns the exit status: 0 when a document was written, 1 when no tool was
// listed or writing failed, 2 for a configuration error.
int runToolsImpl(const Context& ctx, const std::string& cfg_path, bool verbose,
                 bool insecure_tls, const std::string& format, io::Writer* out,
                 io::Writer* err_out, const LookupEnvFunc& lookup_env,
                 logging::Logger& logger);

}  // namespace tavrik::cli
