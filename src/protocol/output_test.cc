/*
 * Compares call mode's output lines and error texts with exact strings, so field order and
 * escaping cannot change unnoticed. The batch cases build records with the same helpers that are
 * tested alone further down.
 */
#include "protocol/output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrik::protocol {
namespace {

TEST(MarshalResults, WritesTheBatchLine) {
  struct Case {
    const char* name;
    std::vector<ToolResult> results;
    std::string want;
  };
  // The escape case mixes short escapes, HTML characters, U+2028 and the invalid byte FF, which
  // comes out as the replacement character EF BF BD. A default record shows that empty fields are
  // written, not omitted.
  const Case cases[] = {
      {"no calls", {}, "[]"},
      {"one call",
       {NewToolResult("call_1", "x < y")},
       R"([{"role":"tool","tool_call_id":"call_1","content":"x \u003c y"}])"},
      {"two calls in order",
       {NewToolResult("a", RenderCallError("unknown tool", "nosep")),
        NewToolResult("b", RenderCallError("invalid arguments",
                                           "arguments must be a JSON object"))},
       R"([{"role":"tool","tool_call_id":"a","content":"Error: unknown tool: nosep"},)"
       R"({"role":"tool","tool_call_id":"b","content":"Error: invalid arguments: arguments must be a JSON object"}])"},
      {"escapes",
       {NewToolResult("e", "a\nb\tc\"d<e&f\xE2\x80\xA8g\xFFh")},
       "[{\"role\":\"tool\",\"tool_call_id\":\"e\",\"content\":"
       "\"a\\nb\\tc\\\"d\\u003ce\\u0026f\\u2028g\xEF\xBF\xBDh\"}]"},
      {"empty fields still written",
       {ToolResult{}},
       R"([{"role":"","tool_call_id":"","content":""}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MarshalResults(c.results);
    // Must be fatal, because the next line dereferences the result.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MarshalErrorLine, WritesLineAndMessage) {
  struct Case {
    int64_t line;
    std::string message;
    std::string want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this case fails if the line
  // number ever passes through floating point.
  const Case cases[] = {
      {2, "input line is not a JSON array",
       R"({"error":{"line":2,"message":"input line is not a JSON array"}})"},
      {1, R"(call 0: missing required field "id")",
       R"({"error":{"line":1,"message":"call 0: missing required field \"id\""}})"},
      {9007199254740993, "<&>",
       R"({"error":{"line":9007199254740993,"message":"\u003c\u0026\u003e"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = MarshalErrorLine(c.line, c.message);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FallbackLines, AreTheFixedTexts) {
  EXPECT_EQ(kFallbackErrorLine.size(), 47u);
  EXPECT_EQ(*MarshalErrorLine(0, "internal error"), kFallbackErrorLine);
}

// An empty detail keeps the trailing ": ", and "%s" and quotes pass through untouched.
TEST(RenderCallError, SubstitutesPlainly) {
  EXPECT_EQ(RenderCallError("unknown tool", ""), "Error: unknown tool: ");
  EXPECT_EQ(RenderCallError("server 'a'", "%s \"q\""),
            "Error: server 'a': %s \"q\"");
}

TEST(NewToolResult, SetsRoleTool) {
  ToolResult r = NewToolResult("id", "text");
  EXPECT_EQ(r.Role, "tool");
  EXPECT_EQ(r.ToolCallID, "id");
  EXPECT_EQ(r.Content, "text");
}

}  // namespace
}  // namespace tavrik::protocol
