/*
 * Checks the exact text RenderContent gives for results built in memory. Whole strings are
 * compared, so member order, escaping, separators and the error prefix are all pinned at once.
 * Small builders make the items, and parse supplies the generic JSON parts. Since nothing passes
 * through a decoder, the tests can also hold values that JSON cannot express, such as NaN. The
 * tests move from choosing and joining parts, through the JSON of single and nested items, to
 * mixed and unwritable ones.
 */
#include "protocol/mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tavrik::protocol {
namespace {

using schema::CallToolResult;
using schema::Content;

// A bad literal marks the test failed and hands back a default value, so the caller runs on. The
// check is EXPECT because a fatal ASSERT needs a function that returns void.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

Content text(std::string t) {
  Content c;
  c.type = "text";
  c.text = std::move(t);
  return c;
}

// Leaves structuredContent unset, so the items decide the text unless a test sets it afterwards.
CallToolResult withItems(std::vector<Content> items, bool isError = false) {
  CallToolResult r;
  r.content = std::move(items);
  r.isError = isError;
  return r;
}

// The values match the `annotations` text expected in WritesEachItemKindInSchemaOrder; change both
// together.
schema::Annotations fullAnnotations() {
  schema::Annotations a;
  a.audience = {"user", "assistant"};
  a.lastModified = "2025-01-02T03:04:05Z";
  a.priority = 0.5;
  return a;
}

TEST(RenderContent, JoinsPartsAndAppliesTheErrorPrefix) {
  CallToolResult structured = withItems({text("ignored")});
  // The members are given as b, a so that the expected a, b order shows the sorting.
  structured.structuredContent = parse(R"({"b":1,"a":[true,null]})");
  CallToolResult twentyDigits;
  // The first number needs more digits than a double keeps. It comes back as its 17 shortest
  // round-trip digits padded with zeros, 12345678901234567000.
  twentyDigits.structuredContent =
      parse(R"({"z":12345678901234567890,"a":0.1})");
  CallToolResult nullStructured = withItems({text("used")});
  // The optional is set here but holds a JSON null, which must count as having no structured
  // content.
  nullStructured.structuredContent = json::Value(nullptr);
  CallToolResult unwritable = withItems({text("fallback")});
  // NaN has no JSON form, so writing fails and the item's text takes over.
  unwritable.structuredContent =
      json::Value(std::numeric_limits<double>::quiet_NaN());
  CallToolResult unwritableAlone = withItems({});
  // 1e400 is valid JSON text but lies beyond the range of a double (about 1.8e308), so the
  // expected message reports +Inf.
  unwritableAlone.structuredContent =
      parse(R"({"n":1e400})");
  // An item exists but gives no text, so the reason is still reported. With isError also set, the
  // prefix must appear once, not twice.
  CallToolResult unwritableEmptyText = withItems({text("")}, true);
  unwritableEmptyText.structuredContent =
      json::Value(-std::numeric_limits<double>::infinity());

  struct Case {
    const char* name;
    CallToolResult result;
    std::string want;
  };
  // Joining puts a line feed between items, even empty ones: three empty texts give two line
  // feeds. The prefix test is case-sensitive, so "error: boom" gains a prefix and "Error: boom"
  // does not. It also needs the trailing space: "Error:" and " x" join to "Error:\n x", which has
  // a line feed there and so is prefixed.
  const Case cases[] = {
      {"two texts", withItems({text("a"), text("b")}), "a\nb"},
      {"no items", withItems({}), ""},
      {"empty texts keep their separators",
       withItems({text(""), text(""), text("")}), "\n\n"},
      {"text unchanged", withItems({text("x < y\n")}), "x < y\n"},
      {"error without items", withItems({}, true), "Error: "},
      {"error prefix added", withItems({text("error: boom")}, true),
       "Error: error: boom"},
      {"error prefix kept", withItems({text("Error: boom")}, true),
       "Error: boom"},
      {"prefix checked on the whole body",
       withItems({text("Error:"), text(" x")}, true), "Error: Error:\n x"},
      {"structured content wins, sorted", structured,
       R"({"a":[true,null],"b":1})"},
      {"structured numbers in shortest form", twentyDigits,
       R"({"a":0.1,"z":12345678901234567000})"},
      {"null structured content is absent", nullStructured, "used"},
      {"unwritable structured content falls back to items", unwritable,
       "fallback"},
      {"unwritable structured content and no items", unwritableAlone,
       "Error: structured content cannot be written as JSON: unsupported "
       "value: +Inf"},
      {"unwritable structured content and an empty text", unwritableEmptyText,
       "Error: structured content cannot be written as JSON: unsupported "
       "value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderContent(c.result), c.want);
    // The moving form must give the same text.
    CallToolResult copy = c.result;
    // The cases are const, and moving a const result would pick the copying overload. The local
    // copy is what makes the rvalue overload run.
    EXPECT_EQ(RenderContent(std::move(copy)), c.want);
  }
}

// Pairs filled items with bare ones. The filled ones pin the member order; the bare ones show
// which members a kind writes even when empty and which it leaves out.
TEST(RenderContent, WritesEachItemKindInSchemaOrder) {
  Content image;
  image.type = "image";
  image.mimeType = "image/png";
  // The bytes 01 02 03 regroup into the sextets 0, 16, 8 and 3, which base64 writes as "AQID".
  image.data = std::string("\x01\x02\x03", 3);
  image.annotations = fullAnnotations();
  image.meta = parse(R"({"z":1,"a":"<"})").as_object();

  // An audio item writes mimeType and data even when both are empty.
  Content emptyAudio;
  emptyAudio.type = "audio";

  Content link;
  link.type = "resource_link";
  link.uri = "file:///a.txt";
  link.name = "a.txt";
  link.title = "A";
  link.description = "the file";
  link.mimeType = "text/plain";
  link.size = 12;
  // Annotations that are set but empty are written as {}, whereas unset ones are left out.
  link.annotations = schema::Annotations{};
  // The second icon has only a source, and its empty members are dropped, leaving {"src":"i2"}.
  link.icons = {{"https://x/i.png", "image/png", {"16x16", "32x32"}, "dark"},
                {"i2", "", {}, ""}};

  Content bareLink;
  bareLink.type = "resource_link";
  bareLink.uri = "file:///b";
  bareLink.name = "b";
  // A size of zero is still a set size and must be written; an unset one would be omitted.
  bareLink.size = 0;

  Content resource;
  resource.type = "resource";
  // The blob FF FE gives the sextets 63, 63 and 56 plus one pad, "//4=". The empty text member is
  // left out.
  resource.resource =
      schema::ResourceContents{"file:///r", "application/octet-stream", "",
                               "\xFF\xFE", parse(R"({"k":true})").as_object()};
  resource.annotations = fullAnnotations();

  Content emptyResource;
  emptyResource.type = "resource";

  Content use;
  use.type = "tool_use";
  use.id = "u1";
  use.name = "search";
  // Exponents follow the writer's number form: 1e21 gains a plus sign, and 1e-7 stays without a
  // leading zero.
  use.input = parse(R"({"q":"x","a":[1e21,1e-7]})");

  // A bare tool_use still writes id, name and an input of {}.
  Content bareUse;
  bareUse.type = "tool_use";

  Content nestedLink = link;
  nestedLink.annotations.reset();
  nestedLink.icons.clear();
  Content result;
  result.type = "tool_result";
  result.toolUseId = "u1";
  // The list holds copies, so stripping content[1] below leaves `image` whole for its own case.
  result.content = {text("done"), image, nestedLink};
  result.content[1].annotations.reset();
  result.content[1].meta.clear();
  result.structuredContent = parse(R"({"n":2})");
  result.isError = true;
  result.meta = parse(R"({"m":1})").as_object();

  // The content list is written as [] when empty, while a false isError is omitted.
  Content bareResult;
  bareResult.type = "tool_result";

  struct Case {
    const char* name;
    Content item;
    std::string want;
  };
  const std::string annotations =
      R"({"audience":["user","assistant"],"lastModified":"2025-01-02T03:04:05Z","priority":0.5})";
  const Case cases[] = {
      {"image", image,
       R"({"type":"image","mimeType":"image/png","data":"AQID","_meta":{"a":"\u003c","z":1},"annotations":)" +
           annotations + "}"},
      {"audio without bytes", emptyAudio,
       R"({"type":"audio","mimeType":"","data":""})"},
      {"resource link", link,
       R"({"type":"resource_link","mimeType":"text/plain","uri":"file:///a.txt","name":"a.txt",)"
       R"("title":"A","description":"the file","size":12,"annotations":{},)"
       R"("icons":[{"src":"https://x/i.png","mimeType":"image/png","sizes":["16x16","32x32"],)"
       R"("theme":"dark"},{"src":"i2"}]})"},
      {"resource link with size zero", bareLink,
       R"({"type":"resource_link","uri":"file:///b","name":"b","size":0})"},
      {"resource", resource,
       R"({"type":"resource","resource":{"uri":"file:///r","mimeType":"application/octet-stream",)"
       R"("blob":"//4=","_meta":{"k":true}},"annotations":)" +
           annotations + "}"},
      {"resource without contents", emptyResource, R"({"type":"resource"})"},
      {"tool use", use,
       R"({"type":"tool_use","id":"u1","name":"search","input":{"a":[1e+21,1e-7],"q":"x"}})"},
      {"tool use without input", bareUse,
       R"({"type":"tool_use","id":"","name":"","input":{}})"},
      {"tool result", result,
       R"({"type":"tool_result","toolUseId":"u1","content":[{"type":"text","text":"done"},)"
       R"({"type":"image","mimeType":"image/png","data":"AQID"},)"
       R"({"type":"resource_link","mimeType":"text/plain","uri":"file:///a.txt","name":"a.txt",)"
       R"("title":"A","description":"the file","size":12}],"structuredContent":{"n":2},)"
       R"("isError":true,"_meta":{"m":1}})"},
      {"tool result without content", bareResult,
       R"({"type":"tool_result","toolUseId":"","content":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderContent(withItems({c.item})), c.want);
  }
}

// The inner tool_use carries members foreign to its kind, such as text and toolUseId, and each one
// that is set appears inside the tool_result. Its empty name is left out here, although a bare
// tool_use at the top level writes "name":"".
TEST(RenderContent, NestedItemsWriteEveryMemberTheyHave) {
  Content inner;
  inner.type = "tool_use";
  inner.text = "t";
  // Only uri and text are filled, so the empty mimeType, blob and metadata must not appear.
  inner.resource = schema::ResourceContents{"u", "", "body", "", {}};
  inner.id = "i";
  inner.input = parse(R"({"x":1})");
  inner.toolUseId = "tu";
  inner.content = {text("deep")};
  inner.structuredContent = parse("[1]");
  inner.isError = true;
  Content outer;
  outer.type = "tool_result";
  outer.content = {inner};
  EXPECT_EQ(
      RenderContent(withItems({outer})),
      R"({"type":"tool_result","toolUseId":"","content":[{"type":"tool_use","text":"t",)"
      R"("resource":{"uri":"u","text":"body"},"id":"i","input":{"x":1},"toolUseId":"tu",)"
      R"("content":[{"type":"text","text":"deep"}],"structuredContent":[1],"isError":true}]})");
}

TEST(RenderContent, TextAndOtherItemsMix) {
  Content image;
  image.type = "image";
  image.mimeType = "image/png";
  // The two bytes of "ab" give the sextets 24, 22 and 8 plus one pad, "YWI=".
  image.data = "ab";
  // The prefix goes once before the joined text, not before each item.
  EXPECT_EQ(RenderContent(withItems({text("see:"), image, text("end")}, true)),
            "Error: "
            "see:\n{\"type\":\"image\",\"mimeType\":\"image/"
            "png\",\"data\":\"YWI=\"}\nend");
}

// One unwritable item must not spoil its neighbours: "a" and "b" are still rendered around the
// description, which names the item's type.
TEST(RenderContent, UnwritableItemFallsBackToPlainText) {
  Content use;
  use.type = "tool_use";
  use.input = json::Value(std::numeric_limits<double>::infinity());
  EXPECT_EQ(RenderContent(withItems({text("a"), use, text("b")})),
            "a\ntool_use content that cannot be written as JSON: unsupported "
            "value: +Inf\nb");
}

}  // namespace
}  // namespace tavrik::protocol
