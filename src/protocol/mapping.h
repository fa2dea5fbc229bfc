// Turning an MCP tool result into the one text of a tool message's content.
//
// Structured content wins when present: it is written as JSON and the content
// items are ignored. Otherwise each item gives one text, joined by line
// feeds: a text item its text, any other item its JSON form with members in
// the MCP schema's order. A result marked isError begins with "Error: ".
// Rendering never fails; an item that cannot be written as JSON falls back to
// a plain description. Structured content that cannot be written gives way
// to the items; when they give no text, the result is an "Error: " text
// that says why.
//
// Thread-safe (no state).
#pragma once

#include <string>

#include "schema/types.h"

namespace tavrik::protocol {

std::string RenderContent(const schema::CallToolResult& result);
// The same, but moves a lone text item's text instead of copying it: the
// common large result costs no copy here.
std::string RenderContent(schema::CallToolResult&& result);

// The text before the "Error: " prefix is considered.
std::string renderBody(const schema::CallToolResult& result);

}  // namespace tavrik::protocol
