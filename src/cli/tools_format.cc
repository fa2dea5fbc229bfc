/*
 * Turns the tools that servers list into the text of one JSON document. convertTool makes an entry
 * per tool with its schemas already serialized, sortAndDedup gives the entries one order and
 * unique names, and openAIDocument or fullDocument joins them in the order received. Serialized
 * fragments are copied into the document verbatim, so they must be valid JSON before an entry is
 * built; other strings are escaped as they are written. Entries meant for fullDocument need their
 * metadata filled at conversion, since the writers compute nothing.
 */
#include "cli/tools_format.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <tuple>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "json/writer.h"

namespace tavrik::cli {

Result<std::string> schemaJSON(const std::optional<json::Value>& schema) {
  // appendFunction copies this text straight after the "parameters" key, so a tool without a
  // schema still needs a JSON value here.
  if (!schema || schema->is_null()) return std::string("{}");
  return json::Marshal(*schema);
}

std::string resolveTitle(const schema::Tool& tool) {
  // An empty title counts as missing: title "" with an annotations title "Writer" resolves to
  // "Writer".
  if (!tool.title.empty()) return tool.title;
  if (tool.annotations && !tool.annotations->title.empty()) return tool.annotations->title;
  return tool.name;
}

resolvedAnnotations resolveAnnotations(const std::optional<schema::ToolAnnotations>& a) {
  // The struct's member defaults must agree with the value_or defaults below, so that missing
  // annotations and an empty annotations object resolve alike.
  if (!a) return resolvedAnnotations{};
  resolvedAnnotations r;
  r.readOnlyHint = a->readOnlyHint.value_or(false);
  // A read-only tool is never destructive and is idempotent, whatever it claims: readOnly=true
  // with destructive=true and idempotent=false resolves to false and true.
  r.destructiveHint = r.readOnlyHint ? false : a->destructiveHint.value_or(true);
  r.idempotentHint = r.readOnlyHint ? true : a->idempotentHint.value_or(false);
  r.openWorldHint = a->openWorldHint.value_or(true);
  return r;
}

serverMeta newServerMeta(const schema::InitializeResult& init) {
  serverMeta m;
  // Without serverInfo these four fields stay empty, and appendServerMeta then leaves them out.
  if (init.serverInfo) {
    m.name = init.serverInfo->name;
    m.title = init.serverInfo->title;
    m.version = init.serverInfo->version;
    m.websiteUrl = init.serverInfo->websiteUrl;
  }
  m.protocolVersion = init.protocolVersion;
  m.instructions = init.instructions;
  return m;
}

std::optional<toolEntry> convertTool(std::string_view server, int64_t index,
                                     const schema::Tool& tool, bool withMeta,
                                     logging::Logger* logger) {
  auto log = [&](std::string_view what, const Error& err) {
    if (logger != nullptr) {
      logger->Errorf(StrCat("server ", Quote(server), ": tool ", Quote(tool.name), ": ", what,
                            ": ", err.message()));
    }
  };
  // Only a failing input schema drops the tool; the other parts that fail to serialize are omitted
  // and the entry is kept.
  auto parameters = schemaJSON(tool.inputSchema);
  if (!parameters) {
    log("marshal input schema", parameters.error());
    return std::nullopt;
  }

  toolEntry e;
  // The server name is kept as given, unlike the cleaned fn.name, for breaking ties and for log
  // lines.
  e.server = std::string(server);
  e.index = index;
  // The name as the document will carry it: names that differ only in bytes
  // that are not UTF-8 become one name there, so they must be sorted and
  // de-duplicated as one.
  e.fn.name = json::ValidUTF8(StrCat(server, "__", tool.name));
  e.fn.description = tool.description;
  e.fn.parameters = std::move(*parameters);
  // From here on, e.meta is still at its defaults; passing such an entry to fullDocument would
  // write empty server and tool names.
  if (!withMeta) return e;

  e.meta.server = std::string(server);
  e.meta.tool = tool.name;
  e.meta.resolvedTitle = resolveTitle(tool);
  e.meta.title = tool.title;
  if (tool.annotations) e.meta.annotationsTitle = tool.annotations->title;
  e.meta.annotations = resolveAnnotations(tool.annotations);
  // A null output schema is treated as absent, so no key is written, whereas a null input schema
  // becomes "{}".
  if (tool.outputSchema && !tool.outputSchema->is_null()) {
    if (auto out = json::Marshal(*tool.outputSchema)) {
      e.meta.outputSchema = std::move(*out);
    } else {
      log("marshal output schema (omitted)", out.error());
    }
  }
  if (!tool.meta.empty()) {
    // A `_meta` that cannot be written (a number beyond the double range) is
    // left out like an output schema, rather than failing the whole document.
    if (auto meta = json::Marshal(json::Value(tool.meta))) {
      e.meta.meta = std::move(*meta);
    } else {
      log("marshal meta (omitted)", meta.error());
    }
  }
  return e;
}

std::vector<toolEntry> sortAndDedup(std::vector<toolEntry> entries, logging::Logger* logger) {
  // Sorted by position, then moved into place: an entry holds a dozen
  // strings, and moving entries about costs more than comparing them.
  std::vector<size_t> order(entries.size());
  // order[i] will hold the current index of the entry that belongs at position i.
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const toolEntry& x = entries[a];
    const toolEntry& y = entries[b];
    // std::sort is not stable, so comparing names alone would leave it open which of two
    // duplicates comes first and survives.
    return std::tie(x.fn.name, x.server, x.index) < std::tie(y.fn.name, y.server, y.index);
  });
  // Following each cycle of the permutation moves every entry once.
  for (size_t start = 0; start < order.size(); start++) {
    // With order {2,0,1}, entry 0 is set aside, entry 2 moves to slot 0, entry 1 to slot 2, and
    // the saved entry to slot 1. Setting order[to] = to marks a slot as settled, so later starts
    // skip it.
    if (order[start] == start) continue;
    toolEntry first = std::move(entries[start]);
    size_t to = start;
    while (order[to] != start) {
      size_t from = order[to];
      entries[to] = std::move(entries[from]);
      order[to] = to;
      to = from;
    }
    entries[to] = std::move(first);
    order[to] = to;
  }
  // Entries before kept are the survivors, with unique names. Equal names are adjacent after
  // sorting, so comparing with the last survivor is enough: for x, x, y the second x is dropped
  // and y moves to slot 1.
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); i++) {
    if (kept > 0 && entries[kept - 1].fn.name == entries[i].fn.name) {
      if (logger != nullptr) {
        const toolEntry& e = entries[i];
        logger->Errorf(StrCat("server ", Quote(e.server), ": tool at position ", e.index,
                              ": duplicate qualified name ", Quote(e.fn.name),
                              " (already provided by server ", Quote(entries[kept - 1].server),
                              "), dropped"));
      }
      continue;
    }
    // The guard avoids moving an entry onto itself, which could lose its strings.
    if (kept != i) entries[kept] = std::move(entries[i]);
    kept++;
  }
  // What lies past kept is dropped or moved-from.
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  return entries;
}

namespace {

void appendKey(std::string& out, std::string_view key) {
  json::AppendString(out, key);
  out.push_back(':');
}

void appendBool(std::string& out, bool b) { out.append(b ? "true" : "false"); }

void appendFunction(std::string& out, const openAIFunction& fn) {
  out.append("{");
  appendKey(out, "name");
  json::AppendString(out, fn.name);
  out.push_back(',');
  appendKey(out, "description");
  json::AppendString(out, fn.description);
  out.push_back(',');
  appendKey(out, "parameters");
  out.append(fn.parameters);
  out.push_back('}');
}

// The first three members are written unconditionally, so each later one, optional or not, can
// start with a comma.
void appendMeta(std::string& out, const toolMeta& m) {
  out.push_back('{');
  appendKey(out, "server");
  json::AppendString(out, m.server);
  out.push_back(',');
  appendKey(out, "tool");
  json::AppendString(out, m.tool);
  out.push_back(',');
  appendKey(out, "resolvedTitle");
  json::AppendString(out, m.resolvedTitle);
  if (!m.title.empty()) {
    out.push_back(',');
    appendKey(out, "title");
    json::AppendString(out, m.title);
  }
  if (!m.annotationsTitle.empty()) {
    out.push_back(',');
    appendKey(out, "annotationsTitle");
    json::AppendString(out, m.annotationsTitle);
  }
  out.push_back(',');
  appendKey(out, "annotations");
  out.push_back('{');
  appendKey(out, "readOnlyHint");
  appendBool(out, m.annotations.readOnlyHint);
  out.push_back(',');
  appendKey(out, "destructiveHint");
  appendBool(out, m.annotations.destructiveHint);
  out.push_back(',');
  appendKey(out, "idempotentHint");
  appendBool(out, m.annotations.idempotentHint);
  out.push_back(',');
  appendKey(out, "openWorldHint");
  appendBool(out, m.annotations.openWorldHint);
  out.push_back('}');
  // Presence of the optional decides, not its text.
  if (m.outputSchema) {
    out.push_back(',');
    appendKey(out, "outputSchema");
    out.append(*m.outputSchema);
  }
  if (m.meta) {
    out.push_back(',');
    appendKey(out, "meta");
    out.append(*m.meta);
  }
  out.push_back('}');
}

// Any field may be empty, so the comma depends on whether a member was already written; with all
// of them empty the result is "{}".
void appendServerMeta(std::string& out, const serverMeta& s) {
  out.push_back('{');
  bool first = true;
  auto member = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    if (!first) out.push_back(',');
    first = false;
    appendKey(out, key);
    json::AppendString(out, value);
  };
  member("name", s.name);
  member("title", s.title);
  member("version", s.version);
  member("websiteUrl", s.websiteUrl);
  member("protocolVersion", s.protocolVersion);
  member("instructions", s.instructions);
  out.push_back('}');
}

}  // namespace

namespace {

// Room for a document of these entries, so that building it never copies
// what it has so far (escapes aside).
size_t documentSize(const std::vector<toolEntry>& entries) {
  // The fixed text around one entry, quotes and separating comma included, takes 74 bytes, within
  // the 96 allowed. This only reserves space: a low estimate costs a reallocation, not
  // correctness.
  size_t n = 64;
  for (const toolEntry& e : entries) {
    n += 96 + e.fn.name.size() + e.fn.description.size() + e.fn.parameters.size();
  }
  return n;
}

}  // namespace

// No entries give "[]".
std::string openAIDocument(const std::vector<toolEntry>& entries) {
  std::string out;
  out.reserve(documentSize(entries));
  out.push_back('[');
  for (size_t i = 0; i < entries.size(); i++) {
    if (i > 0) out.push_back(',');
    out.append(R"({"type":"function","function":)");
    appendFunction(out, entries[i].fn);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string fullDocument(const std::vector<toolEntry>& entries,
                         const std::map<std::string, serverMeta>& servers) {
  std::string out;
  out.reserve(documentSize(entries));
  out.append(R"({"servers":{)");
  bool first = true;
  // A server is written even when none of the entries came from it.
  for (const auto& [name, meta] : servers) {  // std::map: byte-wise key order
    if (!first) out.push_back(',');
    first = false;
    appendKey(out, name);
    appendServerMeta(out, meta);
  }
  out.append(R"(},"tools":[)");
  for (size_t i = 0; i < entries.size(); i++) {
    if (i > 0) out.push_back(',');
    out.append(R"({"type":"function","function":)");
    appendFunction(out, entries[i].fn);
    out.append(R"(,"mcp":)");
    appendMeta(out, entries[i].meta);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

}  // namespace tavrik::cli
