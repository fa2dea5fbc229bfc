// Call mode's output lines and the "Error: " texts that report a failed call
// inside a result's content.
//
// Every output line is one JSON text without its line ending (the writer adds
// it), written by the program's JSON writing rules.
//
// Thread-safe (no state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrik::protocol {

// One element of a batch line.
struct ToolResult {
  std::string Role;        // `role`: always "tool"
  std::string ToolCallID;  // `tool_call_id`: the ID of the call answered
  std::string Content;     // `content`: the tool's output or an "Error: " text
};

struct ErrorDetail {
  int64_t Line = 0;     // `line`: the input line's number
  std::string Message;  // `message`
};

// The output line for an input line that failed as a whole.
struct ErrorLine {
  ErrorDetail Error;  // `error`
};

// Lines written in place of a line that could not be marshalled.
inline constexpr std::string_view kFallbackResultsLine = "[]";
inline constexpr std::string_view kFallbackErrorLine =
    R"({"error":{"line":0,"message":"internal error"}})";

// The prefix of every failure text shown in a result's content.
inline constexpr std::string_view kErrorPrefix = "Error: ";

// "Error: <category>: <detail>", by plain substitution: nothing is quoted.
std::string RenderCallError(std::string_view category, std::string_view detail);

ToolResult NewToolResult(std::string toolCallID, std::string content);

// The JSON array of `results`, "[]" for none. Cannot fail for these records;
// the Result keeps callers honest about the fallback line.
Result<std::string> MarshalResults(const std::vector<ToolResult>& results);

// {"error":{"line":<line>,"message":<message>}}.
Result<std::string> MarshalErrorLine(int64_t line, std::string_view message);

}  // namespace tavrik::protocol
