/*
 * Checks the decoders from JSON text through to finished records: the members they fill and the
 * exact wording of their errors. JSON inputs go through MustParse, and members kept as generic
 * JSON are compared as text through Text, so expectations stay plain strings. Faults are compared
 * as whole messages because a message also carries the path to the bad member, outermost step
 * first. The tests share no state and can run in any order.
 */
#include "schema/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "json/writer.h"

namespace tavrik::schema {
namespace {

// A parse failure is recorded without ending the test, and a default Value is returned, so the
// caller still runs on it and may report further failures that follow from the first.
json::Value MustParse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : json::Value();
}

// Marshal sorts object members, so expected strings must list them in sorted order, whatever the
// order of the input. If writing fails, the error text is returned and shows up in the failed
// comparison.
std::string Text(const json::Value& v) {
  auto s = json::Marshal(v);
  return s ? *s : s.error().message();
}

TEST(DecodeBase64, Table) {
  struct Case {
    std::string in;
    std::string want;  // the bytes, or the error text
    bool ok;
  };
  // Offsets in the errors count from 0. Missing padding is reported at the end of the input, so
  // "QQ" fails at 2 and "QQ=" at 3. A surplus "=" or data after complete padding is reported where
  // it starts, which is 4 for "QUJD=", "QQ===" and "QQ==QUJD". CR and LF are skipped, but a space
  // is a fault. The two bytes of "AP8=" need an explicit length because the first is NUL.
  const Case cases[] = {
      {"", "", true},
      {"QQ==", "A", true},
      {"QUI=", "AB", true},
      {"QUJD", "ABC", true},
      {"QUJD\r\nREVG", "ABCDEF", true},
      {"AP8=", std::string("\x00\xff", 2), true},
      {"QQ", "illegal base64 data at input byte 2", false},
      {"QQ=", "illegal base64 data at input byte 3", false},
      {"QUJD=", "illegal base64 data at input byte 4", false},
      {"QQ===", "illegal base64 data at input byte 4", false},
      {"QQ==QUJD", "illegal base64 data at input byte 4", false},
      {"QU!D", "illegal base64 data at input byte 2", false},
      {"QU JD", "illegal base64 data at input byte 2", false},
      {"QUJ-", "illegal base64 data at input byte 3", false},  // URL alphabet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64(c.in);
    // Must be an ASSERT: on a mismatch the next line would read the value of a failed result, or
    // the error of a good one.
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

TEST(DecodeContent, EveryKind) {
  // Holds one item of each of the seven kinds, in the order the indexes below rely on. They are
  // decoded as the content of a whole result, which also covers the result's own members.
  auto v = MustParse(R"({"content":[
    {"type":"text","text":"hello","annotations":{"audience":["user"],"priority":0.5,
      "lastModified":"2025-01-01T00:00:00Z"},"_meta":{"k":1}},
    {"type":"image","mimeType":"image/png","data":"AP8="},
    {"type":"audio","mimeType":"audio/wav","data":""},
    {"type":"resource_link","uri":"file:///a","name":"a","title":"A","description":"d",
      "mimeType":"text/plain","size":12,"icons":[{"src":"i.png","sizes":["16x16"],"theme":"dark"}]},
    {"type":"resource","resource":{"uri":"file:///b","mimeType":"application/octet-stream",
      "blob":"QUJD","_meta":{"m":true}}},
    {"type":"tool_use","id":"u1","name":"calc","input":{"x":1}},
    {"type":"tool_result","toolUseId":"u1","content":[{"type":"text","text":"2"}],
      "structuredContent":{"y":2},"isError":true}
  ],"structuredContent":null,"isError":false,"_meta":{"trace":"t"}})");
  auto r = DecodeCallToolResult(v);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->content.size(), 7u);
  // The input has an explicit null here, which must read the same as a missing member.
  EXPECT_FALSE(r->structuredContent.has_value());
  EXPECT_EQ(Text(r->meta), R"({"trace":"t"})");

  const Content& text = r->content[0];
  EXPECT_EQ(text.type, "text");
  EXPECT_EQ(text.text, "hello");
  ASSERT_TRUE(text.annotations);
  EXPECT_EQ(text.annotations->audience, std::vector<std::string>{"user"});
  EXPECT_EQ(text.annotations->priority, 0.5);
  EXPECT_EQ(text.annotations->lastModified, "2025-01-01T00:00:00Z");
  EXPECT_EQ(Text(text.meta), R"({"k":1})");

  EXPECT_EQ(r->content[1].mimeType, "image/png");
  EXPECT_EQ(r->content[1].data, std::string("\x00\xff", 2));
  EXPECT_EQ(r->content[2].type, "audio");
  // Empty data is valid Base64 for zero bytes, so the audio item decodes instead of failing.
  EXPECT_EQ(r->content[2].data, "");

  const Content& link = r->content[3];
  EXPECT_EQ(link.uri, "file:///a");
  EXPECT_EQ(link.name, "a");
  EXPECT_EQ(link.title, "A");
  EXPECT_EQ(link.description, "d");
  EXPECT_EQ(link.mimeType, "text/plain");
  EXPECT_EQ(link.size, 12);
  ASSERT_EQ(link.icons.size(), 1u);
  EXPECT_EQ(link.icons[0].src, "i.png");
  EXPECT_EQ(link.icons[0].sizes, std::vector<std::string>{"16x16"});
  EXPECT_EQ(link.icons[0].theme, "dark");

  const Content& res = r->content[4];
  ASSERT_TRUE(res.resource);
  EXPECT_EQ(res.resource->uri, "file:///b");
  // The blob arrives as "QUJD" and is stored decoded, like data in image and audio items.
  EXPECT_EQ(res.resource->blob, "ABC");
  EXPECT_EQ(Text(res.resource->meta), R"({"m":true})");

  const Content& use = r->content[5];
  EXPECT_EQ(use.id, "u1");
  EXPECT_EQ(use.name, "calc");
  ASSERT_TRUE(use.input);
  EXPECT_EQ(Text(*use.input), R"({"x":1})");

  const Content& result = r->content[6];
  EXPECT_EQ(result.toolUseId, "u1");
  ASSERT_EQ(result.content.size(), 1u);
  EXPECT_EQ(result.content[0].text, "2");
  ASSERT_TRUE(result.structuredContent);
  EXPECT_EQ(Text(*result.structuredContent), R"({"y":2})");
  EXPECT_TRUE(result.isError);
}

// Covers names at both levels, the result's own and those inside an item. Structured content is an
// array here, since it may be any JSON value and not just an object.
TEST(DecodeCallToolResult, MembersMatchWithoutRegardToCase) {
  auto r = DecodeCallToolResult(MustParse(R"({"Content":[{"TYPE":"text","Text":"a"}],"ISERROR":true,
                    "StructuredContent":[1,"x"]})"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text, "a");
  EXPECT_TRUE(r->isError);
  ASSERT_TRUE(r->structuredContent);
  EXPECT_EQ(Text(*r->structuredContent), R"([1,"x"])");
}

TEST(DecodeCallToolResult, Faults) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Each level puts its own step in front of the message from below. For the blob "QQ",
  // DecodeBase64 reports byte 2, then field "blob", resource and content[0] are added in turn. A
  // fault in a nested tool_result therefore shows content[0] twice. The size 1.5 has the right
  // JSON kind but is still refused, as it is not an integer.
  const Case cases[] = {
      {R"([])", "cannot read array into CallToolResult"},
      {R"({"content":{}})", "cannot read object into field \"content\" of type array"},
      {R"({"content":[{"type":"video"}]})", "content[0]: unsupported content type \"video\""},
      {R"({"content":[{"type":"text"},5]})", "content[1]: cannot read number into Content"},
      {R"({"content":[{"type":"image","data":"@@@@"}]})",
       "content[0]: field \"data\": illegal base64 data at input byte 0"},
      {R"({"content":[{"type":"resource","resource":{"blob":"QQ"}}]})",
       "content[0]: resource: field \"blob\": illegal base64 data at input byte 2"},
      {R"({"content":[{"type":"text","text":5}]})",
       "content[0]: cannot read number into field \"text\" of type string"},
      {R"({"content":[{"type":"resource_link","size":1.5}]})",
       "content[0]: cannot read number into field \"size\" of type int64: not an integer "
       "within the signed 64-bit range"},
      {R"({"content":[{"type":"tool_use","input":[1]}]})",
       "content[0]: cannot read array into field \"input\" of type object"},
      {R"({"content":[{"type":"tool_result","content":[{"type":"x"}]}]})",
       "content[0]: content[0]: unsupported content type \"x\""},
      {R"({"content":[{"type":"text","annotations":{"audience":"user"}}]})",
       "content[0]: annotations: cannot read string into field \"audience\" of type array"},
      {R"({"isError":"yes"})", "cannot read string into field \"isError\" of type boolean"},
      {R"({"_meta":[]})", "cannot read array into field \"_meta\" of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeCallToolResult(MustParse(c.in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// `levels` content items, each but the innermost a tool_result holding the
// next: the result's content nested that deep.
std::string NestedContent(int levels) {
  // Built from the inside out. With levels 1 the loop does not run and the leaf is the sole item;
  // with 3 it is wrapped twice, so the leaf sits at level 3.
  std::string item = R"({"type":"text","text":"leaf"})";
  for (int i = 1; i < levels; i++) {
    item = R"({"type":"tool_result","toolUseId":"u","content":[)" + item + "]}";
  }
  return R"({"content":[)" + item + "]}";
}

TEST(DecodeCallToolResult, ContentNestsUpToSixtyFourLevels) {
  auto deepest = DecodeCallToolResult(MustParse(NestedContent(64)));
  ASSERT_TRUE(deepest) << deepest.error().message();
  const Content* c = &deepest->content.at(0);
  // The pointer starts at level 1, so 63 steps bring it to the leaf at level 64. The at() calls
  // throw if a level is missing, where operator[] would be undefined.
  for (int i = 1; i < 64; i++) c = &c->content.at(0);
  EXPECT_EQ(c->text, "leaf");

  // Far beyond, as a hostile server might send it: refused before the
  // nesting can exhaust the stack.
  for (int levels : {65, 4000}) {
    SCOPED_TRACE(levels);
    // For 4000 levels the text nests 8001 brackets deep: 2 for the result, 2 for each of 3999
    // wrappers and 1 for the leaf. MustParse has to accept that, or the decoder's own limit is not
    // what gets tested.
    auto r = DecodeCallToolResult(MustParse(NestedContent(levels)));
    ASSERT_FALSE(r);
    std::string want = "content items nested more than 64 levels deep";
    // The item at level 65 is the one refused, and it is named along with the 64 around it, which
    // makes 65 prefixes. Both inputs give the same text because decoding goes no deeper than that
    // item.
    for (int i = 0; i < 65; i++) want = "content[0]: " + want;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(DecodeCallToolResult, MembersOfOtherKindsAreNotRead) {
  // A text item does not carry data; a bad value there does not matter.
  auto r = DecodeCallToolResult(
      MustParse(R"({"content":[{"type":"text","text":"t","data":"@@","size":"big"}]})"));
  // The same "@@" in an image item, or "big" as the size of a resource_link, would fail the whole
  // result.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content[0].data, "");
  EXPECT_FALSE(r->content[0].size);
}

TEST(DecodeTool, AllMembers) {
  auto t = DecodeTool(MustParse(R"({"name":"read","title":"Read","description":"Reads.",
      "inputSchema":{"type":"object","properties":{"p":{"type":"string"}}},
      "outputSchema":null,
      "annotations":{"title":"R","readOnlyHint":true,"destructiveHint":false},
      "_meta":{"v":2},"icons":[]})"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->name, "read");
  EXPECT_EQ(t->title, "Read");
  EXPECT_EQ(t->description, "Reads.");
  ASSERT_TRUE(t->inputSchema);
  // "properties" comes before "type" although the input has them the other way round, because Text
  // writes members sorted.
  EXPECT_EQ(Text(*t->inputSchema), R"({"properties":{"p":{"type":"string"}},"type":"object"})");
  EXPECT_FALSE(t->outputSchema);
  ASSERT_TRUE(t->annotations);
  EXPECT_EQ(t->annotations->title, "R");
  EXPECT_EQ(t->annotations->readOnlyHint, true);
  // Compared with false rather than tested with EXPECT_FALSE, which on an optional asks just
  // whether it is set. The two hints below are left out of the input and must stay unset, not
  // become false.
  EXPECT_EQ(t->annotations->destructiveHint, false);
  EXPECT_FALSE(t->annotations->idempotentHint);
  EXPECT_FALSE(t->annotations->openWorldHint);
  EXPECT_EQ(Text(t->meta), R"({"v":2})");

  // A name alone is enough. The missing schemas and annotations stay unset, while a missing _meta
  // gives an empty object.
  auto bare = DecodeTool(MustParse(R"({"name":"x"})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->inputSchema);
  EXPECT_FALSE(bare->annotations);
  EXPECT_TRUE(bare->meta.empty());

  auto bad = DecodeTool(MustParse(R"({"name":"x","annotations":{"readOnlyHint":"yes"}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "annotations: cannot read string into field \"readOnlyHint\" of type boolean");
}

TEST(DecodeToolsPage, NullEntriesAreKeptInPlace) {
  auto p = DecodeToolsPage(MustParse(R"({"tools":[{"name":"a"},null,{"name":"b"}],
                                         "nextCursor":"c2"})"));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->tools.size(), 3u);
  EXPECT_EQ(p->tools[0]->name, "a");
  // The null keeps its slot, so "b" stays at index 2 and positions match those on the wire.
  EXPECT_FALSE(p->tools[1]);
  EXPECT_EQ(p->tools[2]->name, "b");
  EXPECT_EQ(p->nextCursor, "c2");

  // A page without members is an empty listing and not a fault; the empty cursor means that none
  // was sent.
  auto empty = DecodeToolsPage(MustParse(R"({})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tools.empty());
  EXPECT_EQ(empty->nextCursor, "");

  // Unlike null, an entry of another wrong kind fails the whole page, and the good entry before it
  // is lost too.
  auto bad = DecodeToolsPage(MustParse(R"({"tools":[{"name":"a"},7]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "tools[1]: cannot read number into Tool");
}

TEST(DecodeInitializeResult, Members) {
  auto r = DecodeInitializeResult(MustParse(R"({"protocolVersion":"2025-06-18",
      "capabilities":{"tools":{"listChanged":true}},
      "serverInfo":{"name":"srv","title":"Server","version":"1.2","websiteUrl":"https://x"},
      "instructions":"Use it."})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->protocolVersion, "2025-06-18");
  EXPECT_EQ(Text(r->capabilities), R"({"tools":{"listChanged":true}})");
  ASSERT_TRUE(r->serverInfo);
  EXPECT_EQ(r->serverInfo->name, "srv");
  EXPECT_EQ(r->serverInfo->title, "Server");
  EXPECT_EQ(r->serverInfo->version, "1.2");
  EXPECT_EQ(r->serverInfo->websiteUrl, "https://x");
  EXPECT_EQ(r->instructions, "Use it.");

  // Missing capabilities must read as an empty object, not as null, while a missing serverInfo
  // stays unset.
  auto bare = DecodeInitializeResult(MustParse(R"({"protocolVersion":"2024-11-05"})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->serverInfo);
  EXPECT_EQ(Text(bare->capabilities), "{}");

  // The message names the record type, as serverInfo itself has the wrong kind; a bad member
  // inside it would be named as a field.
  auto bad = DecodeInitializeResult(MustParse(R"({"serverInfo":"srv"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "serverInfo: cannot read string into Implementation");
}

}  // namespace
}  // namespace tavrik::schema
