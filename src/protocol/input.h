// Call mode's input lines: one batch of OpenAI-style tool calls per line, a
// JSON array of call objects.
//
// Thread-safe (no state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace tavrik::protocol {

struct ToolFunction {
  std::string Name;  // `name`: the qualified tool name, server "__" tool
  std::string
      Arguments;  // `arguments`: a JSON text, checked when the call runs
};

struct ToolCall {
  std::string ID;    // `id`: echoed back as the result's tool_call_id
  std::string Type;  // `type`: only "" and "function" are run
  ToolFunction Function;
};

// The calls of one input line (without its line ending), in array order. An
// empty array is a batch of no calls. Fails with the text of the line's error
// line:
//   "invalid JSON: <reader's description>"   the line is not one JSON value
//   "input line is not a JSON array"        any other value, null included
//   "call <index>: <parseCall's text>"      the first faulty element
Result<std::vector<ToolCall>> ParseBatch(std::string_view line);

// One element of a batch. Members are matched to fields without regard to
// letter case and null leaves a field empty, but the required members must be
// spelled exactly. Fails with, in the order checked:
//   "invalid call object: <description>"  not an object, or a member of the
//                                         wrong kind
//   "call object is not a JSON object"
//   "missing required field \"id\""
//   "missing required field \"function.name\""
Result<ToolCall> parseCall(const json::Value& element);

}  // namespace tavrik::protocol
