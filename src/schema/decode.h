// Decoding MCP records from the wire's JSON. Each fails with a description
// when a member has the wrong kind, or when bytes that should be Base64 are
// not. Unknown members are ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "schema/types.h"

namespace tavrik::schema {

Result<CallToolResult> DecodeCallToolResult(const json::Value& v);
Result<Content> DecodeContent(const json::Value& v);
// Takes the value to move the schemas out of it.
Result<Tool> DecodeTool(json::Value v);
Result<InitializeResult> DecodeInitializeResult(const json::Value& v);

// One page of a tools/list answer. A null entry in `tools` is kept as nullopt
// so that the listing can report its position instead of failing the page.
struct ToolsPage {
  std::vector<std::optional<Tool>> tools;
  std::string nextCursor;
};
Result<ToolsPage> DecodeToolsPage(json::Value v);

// Standard Base64, padded (what the wire carries for image, audio and blob).
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace tavrik::schema
