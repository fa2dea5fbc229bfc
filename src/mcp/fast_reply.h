// A one-pass reader for the message call mode gets most: the reply to a
// tools/call whose result is text items only,
//
//   {"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"..."}],"isError":false}}
//
// with its members in any order and any white space between tokens. It
// builds the result directly from the text, with no document in between.
//
// It takes only what it can read exactly as the full reader and the result
// decoder would (names spelled exactly, each once; ASCII strings with the
// short escapes; a plain integer id); for anything else it returns nullopt,
// and the full reader takes the message, with its own results and errors.
// The outcome is the same either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "schema/types.h"

namespace tavrik::mcp {

struct FastToolReply {
  int64_t id = 0;
  schema::CallToolResult result;
};

std::optional<FastToolReply> ReadFastToolReply(std::string_view text);

}  // namespace tavrik::mcp
