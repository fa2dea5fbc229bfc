#include "cli/run.h"

#include <chrono>
#include <utility>

#include "cli/exit.h"
#include "cli/shutdown.h"
#include "config/config.h"
#include "mcpconn/manager.h"
#include "mcpconn/transport.h"
#include "pipeline/pipeline.h"

namespace tavrik::cli {

namespace {

// The pipeline's view of the manager.
class managerCaller : public pipeline::Caller {
 public:
  explicit managerCaller(mcpconn::Manager& manager) : manager_(manager) {}
  Result<schema::CallToolResult> Call(const Context& ctx, std::string_view server,
                                      std::string_view tool,
                                      std::string_view args_json) override {
    return manager_.Call(ctx, server, tool, args_json);
  }
  void Start(const Context& ctx, std::string_view server, std::string_view tool,
             std::string_view args_json, pipeline::CallDone done) override {
    manager_.CallAsync(ctx, server, tool, args_json, std::move(done));
  }

 private:
  mcpconn::Manager& manager_;
};

struct outcome {
  bool internalErr = false;
  bool dropped = false;
  int code() const { return internalErr || dropped ? ExitInternal : ExitOK; }
};

}  // namespace

int runCallImpl(const Context& ctx, const std::string& cfg_path, bool /*verbose*/,
                bool insecure_tls, io::Reader* in, io::Writer* out, io::Writer* /*err_out*/,
                const LookupEnvFunc& lookup_env, logging::Logger& logger) {
  // Load the configuration; a faulty one is one line and nothing else.
  auto cfg = config::Load(cfg_path, lookup_env, &logger);
  if (!cfg) {
    logger.Errorf(cfg.error().message());
    return ExitStartup;
  }

  // Stdio servers are read on the loop, which this thread runs while it
  // waits, and a thread of its own runs while the servers close.
  Loop loop;
  // Servers are connected lazily; every way out from here closes them.
  mcpconn::Manager manager(*cfg, &logger, insecure_tls, &loop);
  closeOnExit shutdown(ctx, manager, &loop);

  // Each server's calls run under its own time limit.
  auto timeoutFor = [&servers = cfg->MCPServers](std::string_view server) {
    auto it = servers.find(std::string(server));
    // Asked once per call: the record is read in place, never copied.
    if (it == servers.end()) return mcpconn::ServerTimeout(config::ServerConfig{});
    return mcpconn::ServerTimeout(it->second);
  };

  // Read, run and write every batch, in input order.
  managerCaller caller(manager);
  pipeline::Pipeline pipe(*in, *out, caller, timeoutFor, &logger, pipeline::DefaultFIFOCap,
                          &loop);
  pipeline::RunResult result = pipe.Run(ctx);

  return outcome{result.internalErr, result.dropped}.code();
}

}  // namespace tavrik::cli
