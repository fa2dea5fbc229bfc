/*
 * Reads a tool reply in one forward pass with nested member callbacks: the message, its result,
 * then the text items. They all take their values from one shared Scanner, so each must consume
 * exactly its own value. A false from any level travels up and ends as nullopt, which drops the
 * partly filled reply.
 */
#include "mcp/fast_reply.h"

#include <string>

#include "json/scan.h"

namespace tavrik::mcp {

namespace {

bool TextItem(json::Scanner& s, schema::Content* item) {
  bool type = false;
  bool text = false;
  std::string kind;
  bool ok = Members(s, [&](std::string_view name) {
    // The flag records a successful read and also bars a second "type", which falls through to
    // false.
    if (name == "type" && !type) return type = s.String(&kind);
    if (name == "text" && !text) return text = s.String(&item->text);
    return false;
  });
  if (!ok || !type || !text || kind != "text") return false;
  item->type = std::move(kind);
  return true;
}

bool Result(json::Scanner& s, schema::CallToolResult* result) {
  bool content = false;
  bool is_error = false;
  return Members(s, [&](std::string_view name) {
    if (name == "isError" && !is_error) return is_error = s.Bool(&result->isError);
    if (name != "content" || content) return false;
    content = true;
    if (!s.Eat('[')) return false;
    // The body runs before the comma test, so an empty array fails in TextItem().
    do {
      if (!TextItem(s, &result->content.emplace_back())) return false;
    } while (s.Eat(','));
    return s.Eat(']');
  }) && content;
}

}  // namespace

std::optional<FastToolReply> ReadFastToolReply(std::string_view text) {
  json::Scanner s(text);
  FastToolReply reply;
  bool version = false;
  bool id = false;
  bool result = false;
  std::string v;
  bool ok = Members(s, [&](std::string_view name) {
    if (name == "jsonrpc" && !version) return version = s.String(&v) && v == "2.0";
    if (name == "id" && !id) return id = s.Integer(&reply.id);
    if (name == "result" && !result) return result = Result(s, &reply.result);
    return false;
  });
  // AtEnd() turns away text after the closing brace.
  if (!ok || !version || !id || !result || !s.AtEnd()) return std::nullopt;
  return reply;
}

}  // namespace tavrik::mcp
