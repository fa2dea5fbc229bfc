// Command selection and flags: the first argument chooses help, version, the
// tools command or call mode; each mode parses its own flags, requires
// --config, creates the run's Logger and hands over to its runner.
//
// The runners are reached through the replaceable variables runCall and
// runTools, so tests can put fakes in their place.
//
// Not thread-safe: Run is called once per process, and runCall/runTools are
// only replaced while no Run is in progress.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/io.h"
#include "logging/logger.h"

namespace tavrik::cli {

// Call mode's runner: reads batches from `in`, writes results to `out` and
// returns the exit status. The Logger lives until the process exits, so tasks
// that outlive the runner may still write through it.
using RunCallFunc = std::function<int(
    const Context& ctx, const std::string& cfg_path, bool verbose, bool insecure_tls,
    io::Reader* in, io::Writer* out, io::Writer* err_out, const LookupEnvFunc& lookup_env,
    logging::Logger& logger)>;

// The tools command's runner: `format` is "openai" or "full".
using RunToolsFunc = std::function<int(
    const Context& ctx, const std::string& cfg_path, bool verbose, bool insecure_tls,
    const std::string& format, io::Writer* out, io::Writer* err_out,
    const LookupEnvFunc& lookup_env, logging::Logger& logger)>;

// Initially runCallImpl (cli/run.h) and runToolsImpl (cli/tools.h).
extern RunCallFunc runCall;
extern RunToolsFunc runTools;

// Runs the command `args` (without the program name) names and returns the
// process's exit status: 0 for help and version, 2 for a usage error, else
// the runner's. A null stream stands for the process's own one. Write errors
// on `out` and `err_out` are ignored.
int Run(const Context& ctx, std::span<const std::string> args, io::Reader* in,
        io::Writer* out, io::Writer* err_out, const LookupEnvFunc& lookup_env);

// Call mode: parses its flags from `args` and calls runCall. Streams must not
// be null.
int dispatchCall(const Context& ctx, std::span<const std::string> args, io::Reader* in,
                 io::Writer* out, io::Writer* err_out, const LookupEnvFunc& lookup_env);

// The tools command: parses its flags from `args` (after the word "tools")
// and calls runTools. Streams must not be null.
int dispatchTools(const Context& ctx, std::span<const std::string> args, io::Writer* out,
                  io::Writer* err_out, const LookupEnvFunc& lookup_env);

// Writes the help text.
void printUsage(io::Writer* w);

}  // namespace tavrik::cli
