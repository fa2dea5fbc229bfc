// The tools catalogue: turning MCP tools into OpenAI function descriptions,
// resolving titles and annotation hints, ordering and de-duplicating, and
// writing the two output documents.
//
// Everything here is pure apart from diagnostics through the Logger.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "logging/logger.h"
#include "schema/types.h"

namespace tavrik::cli {

struct openAIFunction {
  std::string name;         // server + "__" + tool
  std::string description;  // "" when the tool has none
  std::string parameters;   // compact JSON, written by the writing rules
};

struct resolvedAnnotations {
  bool readOnlyHint = false;
  bool destructiveHint = true;
  bool idempotentHint = false;
  bool openWorldHint = true;
};

struct toolMeta {
  std::string server;
  std::string tool;
  std::string resolvedTitle;
  std::string title;             // written only when not empty
  std::string annotationsTitle;  // written only when not empty
  resolvedAnnotations annotations;
  std::optional<std::string> outputSchema;  // compact JSON; absent: not written
  std::optional<std::string> meta;          // compact JSON of `_meta`; absent: not written
};

struct toolEntry {
  std::string server;
  int64_t index = 0;  // position in the server's complete listing
  openAIFunction fn;
  toolMeta meta;  // filled only for --format full
};

struct serverMeta {
  std::string name;
  std::string title;
  std::string version;
  std::string websiteUrl;
  std::string protocolVersion;
  std::string instructions;
};

// The schema as compact JSON; "{}" when absent or null.
Result<std::string> schemaJSON(const std::optional<json::Value>& schema);
std::string resolveTitle(const schema::Tool& tool);
resolvedAnnotations resolveAnnotations(const std::optional<schema::ToolAnnotations>& a);
serverMeta newServerMeta(const schema::InitializeResult& init);

// The entry for one tool, or nullopt when it cannot be kept (its input schema
// cannot be written; the reason is logged). Its qualified name is the one the
// document writes: bytes that are not UTF-8 are U+FFFD in it.
std::optional<toolEntry> convertTool(std::string_view server, int64_t index,
                                     const schema::Tool& tool, bool withMeta,
                                     logging::Logger* logger);

// Sorted by qualified name, then server, then index; of entries sharing a
// name the first is kept and each other one logged as dropped.
std::vector<toolEntry> sortAndDedup(std::vector<toolEntry> entries, logging::Logger* logger);

// The documents, as one line of JSON without the final newline.
std::string openAIDocument(const std::vector<toolEntry>& entries);
std::string fullDocument(const std::vector<toolEntry>& entries,
                         const std::map<std::string, serverMeta>& servers);

}  // namespace tavrik::cli
