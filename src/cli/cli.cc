#include "cli/cli.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/exit.h"
#include "cli/run.h"
#include "cli/tools.h"
#include "version/version.h"

namespace tavrik::cli {

RunCallFunc runCall = runCallImpl;
RunToolsFunc runTools = runToolsImpl;

namespace {

constexpr std::string_view kHelpText =
    "tavrik - call MCP server tools from the command line.\n"
    "\n"
    "Usage:\n"
    "  tavrik [flags] < calls.jsonl\n"
    "        Default (call) mode: execute the tool-call batches read from stdin\n"
    "        and write their results to stdout as JSONL.\n"
    "  tavrik tools --config <path> [--format openai|full]\n"
    "        List every configured server's tools as an OpenAI \"tools\" JSON array\n"
    "        (--format openai, the default), or as a document that nests that\n"
    "        array's elements alongside MCP metadata (--format full).\n"
    "  tavrik version\n"
    "        Print the tavrik version and exit.\n"
    "\n"
    "Commands:\n"
    "  (default)  Execute tool-call batches from stdin.\n"
    "  tools      List the tools advertised by every configured server.\n"
    "  version    Print the tavrik version (also: --version).\n"
    "  help       Show this help (also: -h, --help).\n"
    "\n"
    "Common flags:\n"
    "  --config <path>   path to the mcp.json config file (required)\n"
    "  --verbose         enable verbose diagnostics on stderr\n"
    "  --insecure-tls    DEV ONLY: skip TLS certificate verification (insecure)\n"
    "\n"
    "tools-only flags:\n"
    "  --format openai|full         output format (default \"openai\"); \"full\" adds\n"
    "                                per-tool MCP metadata (resolved annotations,\n"
    "                                titles, output schema) and per-server identity\n"
    "\n"
    "Run \"tavrik <command> -h\" for a command's own flags.\n";

constexpr std::string_view kFormatOpenAI = "openai";
constexpr std::string_view kFormatFull = "full";

// The flags both modes share, defined in the same order for both.
void defineCommonFlags(flags::FlagSet& fs, std::string* cfg_path, bool* verbose,
                       bool* insecure_tls) {
  fs.StringVar(cfg_path, "config", "", "path to the mcp.json config file (required)");
  fs.BoolVar(verbose, "verbose", false, "enable verbose diagnostics on stderr");
  fs.BoolVar(insecure_tls, "insecure-tls", false,
             "DEV ONLY: skip TLS certificate verification for remote servers (insecure)");
}

// The exit status of a failed parse; the parser has already written its
// message and the listing.
int parseFailure(const Error& err) { return Is(err, flags::kHelp) ? ExitOK : ExitStartup; }

// The Logger writes each line with one Write, so lines from concurrent tasks
// never interleave on the writer.
logging::WriteFunc writeTo(io::Writer* w) {
  return [w](std::string_view line) { (void)w->Write(line); };
}

// The run's Logger lives until the process exits: tasks that outlive the
// runner (an abandoned connection attempt still finishing, a session whose
// close ran out of time) may still write through it. Kept reachable so that
// leak checkers do not count it.
logging::Logger& newLogger(io::Writer* err_out, bool verbose) {
  static auto* loggers = new std::vector<std::unique_ptr<logging::Logger>>;
  static std::mutex mu;
  std::lock_guard lock(mu);
  loggers->push_back(std::make_unique<logging::Logger>(writeTo(err_out), verbose));
  return *loggers->back();
}

}  // namespace

void printUsage(io::Writer* w) { (void)w->Write(kHelpText); }

int Run(const Context& ctx, std::span<const std::string> args, io::Reader* in,
        io::Writer* out, io::Writer* err_out, const LookupEnvFunc& lookup_env) {
  io::FdReader process_in(io::StandardInput());
  io::FdWriter process_out(io::StandardOutput());
  io::FdWriter process_err(io::StandardError());
  if (in == nullptr) in = &process_in;
  if (out == nullptr) out = &process_out;
  if (err_out == nullptr) err_out = &process_err;

  // Only the first argument picks the command, and only by exact match;
  // anything else (no argument, a flag, "Tools") is call mode's to parse.
  std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (first == "-h" || first == "help" || first == "--help") {
    printUsage(out);
    return ExitOK;
  }
  if (first == "version" || first == "--version") {
    (void)out->Write(StrCat(version::Version, "\n"));
    return ExitOK;
  }
  if (first == "tools") {
    return dispatchTools(ctx, args.subspan(1), out, err_out, lookup_env);
  }
  return dispatchCall(ctx, args, in, out, err_out, lookup_env);
}

int dispatchCall(const Context& ctx, std::span<const std::string> args, io::Reader* in,
                 io::Writer* out, io::Writer* err_out, const LookupEnvFunc& lookup_env) {
  flags::FlagSet fs("tavrik", err_out);
  std::string cfg_path;
  bool verbose;
  bool insecure_tls;
  defineCommonFlags(fs, &cfg_path, &verbose, &insecure_tls);
  if (Status parsed = fs.Parse(args); !parsed) return parseFailure(parsed.error());
  // Whatever follows the flags is ignored.

  if (cfg_path.empty()) {
    (void)err_out->Write("tavrik: --config is required\n");
    return ExitStartup;
  }

  logging::Logger& logger = newLogger(err_out, verbose);
  return runCall(ctx, cfg_path, verbose, insecure_tls, in, out, err_out, lookup_env, logger);
}

int dispatchTools(const Context& ctx, std::span<const std::string> args, io::Writer* out,
                  io::Writer* err_out, const LookupEnvFunc& lookup_env) {
  flags::FlagSet fs("tavrik tools", err_out);
  std::string cfg_path;
  bool verbose;
  bool insecure_tls;
  std::string format;
  defineCommonFlags(fs, &cfg_path, &verbose, &insecure_tls);
  fs.StringVar(&format, "format", std::string(kFormatOpenAI),
               "output format: \"openai\" (OpenAI tools array) or \"full\" (adds MCP metadata)");
  if (Status parsed = fs.Parse(args); !parsed) return parseFailure(parsed.error());

  // A missing --config is the more basic fault, so it is reported first.
  if (cfg_path.empty()) {
    (void)err_out->Write("tavrik tools: --config is required\n");
    return ExitStartup;
  }
  if (format != kFormatOpenAI && format != kFormatFull) {
    (void)err_out->Write(StrCat("tavrik tools: unknown --format ", Quote(format), " (want ",
                                Quote(kFormatOpenAI), " or ", Quote(kFormatFull), ")\n"));
    return ExitStartup;
  }

  logging::Logger& logger = newLogger(err_out, verbose);
  return runTools(ctx, cfg_path, verbose, insecure_tls, format, out, err_out, lookup_env,
                  logger);
}

}  // namespace tavrik::cli
