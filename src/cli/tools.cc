#include "cli/tools.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/vectors.h"
#include "cli/exit.h"
#include "cli/shutdown.h"
#include "cli/tools_format.h"
#include "config/config.h"
#include "mcpconn/manager.h"
#include "mcpconn/transport.h"

namespace tavrik::cli {

namespace {

// What the listing tasks gather. Guarded by mu.
struct catalogue {
  std::mutex mu;
  std::vector<toolEntry> entries;
  std::map<std::string, serverMeta> servers;
};

// Lists one server's tools under its time limit and adds what converts.
void listServer(const Context& ctx, mcpconn::Manager& manager, const std::string& name,
                const config::ServerConfig& record, bool full, logging::Logger& logger,
                catalogue& out) {
  auto [lctx, cancel] = WithTimeout(ctx, mcpconn::ServerTimeout(record));
  // Each page is converted as it arrives, while the server works on the
  // next. What converting reports waits for the whole listing: a server whose
  // listing fails has that one line.
  std::vector<toolEntry> kept;
  std::vector<std::string> notes;
  logging::Logger pageLog(
      [&notes](std::string_view line) { notes.emplace_back(line.substr(0, line.size() - 1)); },
      false);
  Status listed = manager.ListTools(
      lctx, name, [&](std::vector<std::optional<schema::Tool>> tools, size_t first) -> Status {
        for (size_t i = 0; i < tools.size(); i++) {
          const auto& tool = tools[i];
          if (!tool) {
            // A null where a tool belongs: nothing to export, but the
            // position still counts so that later tools keep theirs.
            pageLog.Errorf(StrCat("server ", Quote(name), ": tool at position ", first + i,
                                  ": null entry in tool listing, skipped"));
            continue;
          }
          if (auto e = convertTool(name, static_cast<int64_t>(first + i), *tool, full, &pageLog)) {
            kept.push_back(std::move(*e));
          }
        }
        return {};
      });
  if (!listed) {
    logger.Errorf(StrCat("server ", Quote(name), ": list tools: ", listed.error().message()));
    return;
  }
  for (const std::string& note : notes) logger.Errorf(note);

  std::optional<serverMeta> meta;
  if (full) {
    if (auto info = manager.ServerInfo(name)) {
      meta = newServerMeta(*info);
    } else {
      logger.Errorf(StrCat("server ", Quote(name),
                           ": no initialize result after listing tools; omitted from servers"));
    }
  }

  std::lock_guard lock(out.mu);
  MoveAppend(out.entries, std::move(kept));
  if (meta) out.servers[name] = std::move(*meta);
}

}  // namespace

int runToolsImpl(const Context& ctx, const std::string& cfg_path, bool /*verbose*/,
                 bool insecure_tls, const std::string& format, io::Writer* out,
                 io::Writer* /*err_out*/, const LookupEnvFunc& lookup_env,
                 logging::Logger& logger) {
  // Load the configuration; a faulty one is one line and nothing else.
  auto cfg = config::Load(cfg_path, lookup_env, &logger);
  if (!cfg) {
    logger.Errorf(cfg.error().message());
    return ExitStartup;
  }

  // With no server there is nothing to list: say so, or the run could not be
  // told from servers that all listed no tools.
  if (cfg->MCPServers.empty()) {
    logger.Errorf(StrCat("no servers configured in config file ", Quote(cfg_path)));
    return ExitInternal;
  }

  // Stdio servers are read on the loop, on a thread of its own: the pages
  // are asked for and taken by the listing threads below.
  Loop loop;
  if (auto st = loop.RunInBackground(); !st) {
    logger.Errorf(st.error().message());
    return ExitInternal;
  }
  // Every way out from here closes the servers, after the document is out.
  mcpconn::Manager manager(*cfg, &logger, insecure_tls, &loop);
  closeOnExit shutdown(ctx, manager, &loop);

  // List every server at once; each failure stays with its server.
  const bool full = format == "full";
  catalogue found;
  {
    // The last server is listed on this thread, which would only wait: with
    // one server, no task at all.
    TaskGroup listing;
    size_t left = cfg->MCPServers.size();
    for (const auto& [name, record] : cfg->MCPServers) {
      if (--left == 0) {
        listServer(ctx, manager, name, record, full, logger, found);
      } else {
        listing.Go([&, &name = name, &record = record] {
          listServer(ctx, manager, name, record, full, logger, found);
        });
      }
    }
    listing.Wait();
  }

  // One total order, whatever order the servers answered in.
  std::vector<toolEntry> entries = sortAndDedup(std::move(found.entries), &logger);
  if (entries.empty()) return ExitInternal;

  // One line of JSON.
  std::string doc = full ? fullDocument(entries, found.servers) : openAIDocument(entries);
  doc.push_back('\n');
  if (auto st = out->Write(doc); !st) {
    logger.Errorf(StrCat("write tools: ", st.error().message()));
    return ExitInternal;
  }
  return ExitOK;
}

}  // namespace tavrik::cli
