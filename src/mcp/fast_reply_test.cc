/*
 * Compares the fast reader with the full one. For messages the fast reader takes, ReadFully()
 * sends the same text through JSON parsing, message decoding and result decoding, and the ids,
 * error flags and content items must agree. For the rest the fast reader must return nothing, so
 * that the caller falls back to the full reader. A new message form belongs in one of the two
 * lists, depending on whether the fast reader takes it.
 */
#include "mcp/fast_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "mcp/jsonrpc.h"
#include "schema/decode.h"

namespace tavrik::mcp {
namespace {

// What the full reader makes of a message: its id and decoded result.
struct fullRead {
  int64_t id;
  schema::CallToolResult result;
};

// Chains the three stages of the full path and gives nullopt as soon as one fails, so a value here
// means that the text was valid JSON, a response and a decodable result.
std::optional<fullRead> ReadFully(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return std::nullopt;
  auto in = jsonrpc::Decode(std::move(*value));
  // Requests and error replies parse well but carry no tool result, so they are turned away here.
  if (!in || in->kind != jsonrpc::Incoming::Kind::kResponse || in->error) return std::nullopt;
  auto id = jsonrpc::IntegerID(in->id);
  auto result = schema::DecodeCallToolResult(in->result);
  if (!id || !result) return std::nullopt;
  return fullRead{*id, std::move(*result)};
}

TEST(FastReply, TakesTextResultsExactlyAsTheFullReaderDoes) {
  // The rows vary what the fast reader has to cope with: a missing isError, several items, members
  // in reverse order with an 18-digit id, white space between tokens and after the end, and the
  // short escapes. In the raw string literals "\n" is a JSON escape of two characters, not a line
  // end; the row with white space is an ordinary literal, so its line ends and tabs are real.
  const std::vector<std::string> cases = {
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"hi"}]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"isError":true}})",
      R"({"result":{"isError":false,"content":[{"text":"x","type":"text"}]},"id":123456789012345678,"jsonrpc":"2.0"})",
      " {\n \"jsonrpc\" : \"2.0\" ,\t\"id\" : 0 , \"result\" : { \"content\" : [ { \"type\" : \"text\" , \"text\" : \"\" } ] } } \r\n",
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"q\"b\\s\/ \b\f\n\r\t"}]}})",
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"plain then \n escaped"}]}})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto fast = ReadFastToolReply(text);
    auto full = ReadFully(text);
    ASSERT_TRUE(fast.has_value());
    // The full reader must succeed as well; otherwise the message would be a bad sample and there
    // would be nothing to compare with.
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(fast->id, full->id);
    EXPECT_EQ(fast->result.isError, full->result.isError);
    // The loop below indexes both lists by the full reader's count, so unequal sizes must stop the
    // test first.
    ASSERT_EQ(fast->result.content.size(), full->result.content.size());
    for (size_t i = 0; i < full->result.content.size(); i++) {
      EXPECT_EQ(fast->result.content[i].type, full->result.content[i].type);
      EXPECT_EQ(fast->result.content[i].text, full->result.content[i].text);
    }
  }
}

// Everything else is left to the full reader: its results and its errors,
// whatever they are, stay the ones the user sees.
TEST(FastReply, LeavesEverythingElseToTheFullReader) {
  const std::vector<std::string> cases = {
      // Other shapes and members.
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"image","data":"AA==","mimeType":"image/png"}]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a","_meta":{}}]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"}],"structuredContent":{"a":1}}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"}],"_meta":{}}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"}]},"extra":1})",
      R"([{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"}]}}])",
      // Names in another case, or given twice: the full reader's rules.
      R"({"jsonrpc":"2.0","ID":1,"result":{"content":[{"type":"text","text":"a"}]}})",
      R"({"jsonrpc":"2.0","id":1,"id":2,"result":{"content":[{"type":"text","text":"a"}]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a","text":"b"}]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","Text":"a"}]}})",
      // Ids that are not plain small integers.
      R"({"jsonrpc":"2.0","id":"1","result":{"content":[{"type":"text","text":"a"}]}})",
      R"({"jsonrpc":"2.0","id":1.0,"result":{"content":[{"type":"text","text":"a"}]}})",
      R"({"jsonrpc":"2.0","id":1e2,"result":{"content":[{"type":"text","text":"a"}]}})",
      R"({"jsonrpc":"2.0","id":-1,"result":{"content":[{"type":"text","text":"a"}]}})",
      R"({"jsonrpc":"2.0","id":01,"result":{"content":[{"type":"text","text":"a"}]}})",
      R"({"jsonrpc":"2.0","id":1234567890123456789,"result":{"content":[{"type":"text","text":"a"}]}})",
      // Strings it does not read itself.
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\u00e9"}]}})",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"\xc3\xa9\"}]}}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"\xff\"}]}}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"a\tb\"}]}}",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\x"}]}})",
      // Malformed: the full reader's error is the one reported.
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"}]})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"},]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"}]}} x)",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"}],"isError":truex}})",
      R"({"jsonrpc":"1.0","id":1,"result":{"content":[{"type":"text","text":"a"}]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"}]})",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Only the refusal is checked. What the full reader makes of the text, a result or an error,
    // is not looked at here.
    EXPECT_FALSE(ReadFastToolReply(text).has_value());
  }
}

}  // namespace
}  // namespace tavrik::mcp
