/*
 * Builds call mode's output lines by appending to one string: fixed JSON fragments go in as they
 * are, and each variable text passes through json::AppendString. RenderCallError instead makes
 * plain text, which becomes a record's content and is escaped only when MarshalResults writes that
 * record.
 */
#include "protocol/output.h"

#include <utility>

#include "base/strings.h"
#include "json/writer.h"

namespace tavrik::protocol {

std::string RenderCallError(std::string_view category,
                            std::string_view detail) {
  std::string out;
  out.reserve(kErrorPrefix.size() + category.size() + 2 + detail.size());
  out.append(kErrorPrefix).append(category).append(": ").append(detail);
  return out;
}

ToolResult NewToolResult(std::string toolCallID, std::string content) {
  return ToolResult{"tool", std::move(toolCallID), std::move(content)};
}

Result<std::string> MarshalResults(const std::vector<ToolResult>& results) {
  // One buffer sized for the whole line up front: a large content is copied
  // once, into its escaped place, and never moved again.
  constexpr std::string_view kRole = R"({"role":)";
  constexpr std::string_view kCallID = R"(,"tool_call_id":)";
  constexpr std::string_view kContent = R"(,"content":)";
  // Starts with the two brackets. The loop adds raw lengths, so escapes can use more than the
  // estimate: "<" alone becomes six bytes.
  size_t estimate = 2;
  for (const ToolResult& r : results) {
    estimate += kRole.size() + kCallID.size() + kContent.size() + 8 +
                r.Role.size() + r.ToolCallID.size() + r.Content.size() + 1;
  }
  std::string out;
  out.reserve(estimate);
  out.push_back('[');
  for (size_t i = 0; i < results.size(); i++) {
    // A comma goes before each element except the first, so no results give "[]".
    if (i > 0) out.push_back(',');
    out.append(kRole);
    json::AppendString(out, results[i].Role);
    out.append(kCallID);
    json::AppendString(out, results[i].ToolCallID);
    out.append(kContent);
    json::AppendString(out, results[i].Content);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

Result<std::string> MarshalErrorLine(int64_t line, std::string_view message) {
  // Only the message needs escaping, as the line number is written as plain decimal digits.
  std::string out = StrCat(R"({"error":{"line":)", line, R"(,"message":)");
  json::AppendString(out, message);
  out.append("}}");
  return out;
}

}  // namespace tavrik::protocol
