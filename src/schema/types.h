// The MCP records that cross module lines, as the MCP schema of revision
// 2025-11-25 defines them: the session layer fills them from the wire
// (decode.h), call rendering and the tools listing read them.
//
// Conventions: a text, byte string or list that is empty counts as "not set";
// optional<> marks members whose presence matters apart from their value.
// Generic JSON (schemas, structured content, _meta, input) stays a json::Value
// so that writing it again sorts its members and normalises its numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tavrik::schema {

struct Annotations {
  std::vector<std::string> audience;  // "user" / "assistant"
  std::string lastModified;
  double priority = 0;  // 0: not set
};

struct Icon {
  std::string src;
  std::string mimeType;
  std::vector<std::string> sizes;
  std::string theme;
};

// The `resource` of an embedded resource item: text or blob contents.
struct ResourceContents {
  std::string uri;
  std::string mimeType;
  std::string text;
  std::string blob;  // decoded bytes
  json::Object meta;
};

// One content item of any kind; `type` says which members apply:
//   "text": text
//   "image", "audio": mimeType, data
//   "resource_link": uri, name, title, description, mimeType, size, icons
//   "resource": resource
//   "tool_use": id, name, input
//   "tool_result": toolUseId, content, structuredContent, isError
// Every kind may carry meta (`_meta`) and annotations.
struct Content {
  std::string type;
  std::string text;
  std::string mimeType;
  std::string data;  // decoded bytes of image and audio items
  std::optional<ResourceContents> resource;
  std::string uri;
  std::string name;
  std::string title;
  std::string description;
  std::optional<int64_t> size;
  json::Object meta;
  std::optional<Annotations> annotations;
  std::vector<Icon> icons;
  std::string id;
  std::optional<json::Value> input;
  std::string toolUseId;
  std::vector<Content> content;
  std::optional<json::Value> structuredContent;  // null counts as absent
  bool isError = false;
};

struct CallToolResult {
  std::vector<Content> content;
  std::optional<json::Value> structuredContent;  // null counts as absent
  bool isError = false;
  json::Object meta;
};

struct ToolAnnotations {
  std::string title;
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  std::optional<json::Value> inputSchema;   // absent or null: none
  std::optional<json::Value> outputSchema;  // absent or null: none
  std::optional<ToolAnnotations> annotations;
  json::Object meta;  // `_meta`; empty: not set
};

struct Implementation {
  std::string name;
  std::string title;
  std::string version;
  std::string websiteUrl;
};

struct InitializeResult {
  std::string protocolVersion;
  json::Value capabilities;
  std::optional<Implementation> serverInfo;
  std::string instructions;
};

}  // namespace tavrik::schema
