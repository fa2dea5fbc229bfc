/*
 * Feeds literal JSON texts to ParseOrdered and checks the returned tree node by node, or the error
 * text where parsing must fail. The tests share no state. Where a parse should succeed, success is
 * asserted before the tree is read, because a failed Result has no tree to dereference.
 */
#include "config/internal/ordered_json.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace tavrik::config {
namespace {

using Type = OrderedNode::Type;

TEST(ParseOrdered, KeepsRepeatedMembersInDocumentOrder) {
  auto tree = ParseOrdered(R"({"Command":"a","command":"b","Command":"c","n":null})");
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_EQ(tree->type, Type::kObject);
  const auto& m = tree->members;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].first, "Command");
  EXPECT_EQ(m[0].second.text, "a");
  EXPECT_EQ(m[1].first, "command");
  EXPECT_EQ(m[1].second.text, "b");
  EXPECT_EQ(m[2].first, "Command");
  EXPECT_EQ(m[2].second.text, "c");
  // An explicit null is stored as a member, so it stays distinct from an absent name.
  EXPECT_EQ(m[3].second.type, Type::kNull);
}

TEST(ParseOrdered, TellsIntegersFromOtherNumbers) {
  struct Case {
    const char* text;
    Type type;
    int64_t integer;
  };
  // One above 2^63-1 arrives through on_uint64, and one below -2^63, which fits neither integer
  // type, through on_double. 1.0 is whole, but its written form makes it kOtherNumber, whose
  // integer field keeps its default 0.
  const Case cases[] = {
      {"0", Type::kInteger, 0},
      {"-0", Type::kInteger, 0},
      {"9223372036854775807", Type::kInteger, INT64_MAX},
      {"-9223372036854775808", Type::kInteger, INT64_MIN},
      {"9223372036854775808", Type::kOtherNumber, 0},
      {"-9223372036854775809", Type::kOtherNumber, 0},
      {"2.5", Type::kOtherNumber, 0},
      {"1e3", Type::kOtherNumber, 0},
      {"1.0", Type::kOtherNumber, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tree = ParseOrdered(c.text);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->type, c.type);
    EXPECT_EQ(tree->integer, c.integer);
  }
}

TEST(ParseOrdered, ReplacesInvalidUTF8InKeysAndStrings) {
  // A lone continuation byte, a truncated three-byte sequence (two bytes, two
  // replacements) and an overlong form.
  auto tree = ParseOrdered("{\"k\x80\":[\"a\xE2\x82z\",\"\xC0\xAF\",\"\xC3\xA9\"]}");
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_EQ(tree->members.size(), 1u);
  EXPECT_EQ(tree->members[0].first, "k\xEF\xBF\xBD");
  const auto& e = tree->members[0].second.elements;
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].text, "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(e[1].text, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(e[2].text, "\xC3\xA9");
}

TEST(ParseOrdered, FailsLikeTheSharedReader) {
  // In "{} {}" the parser finishes the first object with bytes left over, so the error comes from
  // ParseOrdered's own length check.
  const char* cases[] = {
      "", "  ", "[1, 2", "{} {}", "[1,]", "// c\n{}", "\xEF\xBB\xBF{}", "{\"a\" 1}", "nul",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto tree = ParseOrdered(c);
    auto shared = json::Parse(c);
    ASSERT_FALSE(tree);
    ASSERT_FALSE(shared);
    // Comparing whole messages also compares the offsets at which the two readers stop.
    EXPECT_EQ(tree.error().message(), shared.error().message());
  }
}

TEST(ParseOrdered, KeepsOnlyTheLevelsRecordsAreReadFrom) {
  // Depths as in a configuration: servers object 1, server 2, field 3,
  // element or member of a field 4.
  auto tree = ParseOrdered(
      R"({"a":{"b":{"c":["kept",{"lost":1},[2]],"e":{"f":"g","h":{"i":1}}}}})");
  ASSERT_TRUE(tree) << tree.error().message();
  const OrderedNode& b = tree->members[0].second.members[0].second;
  ASSERT_EQ(b.members.size(), 2u);
  const OrderedNode& c = b.members[0].second;
  ASSERT_EQ(c.type, Type::kArray);
  ASSERT_EQ(c.elements.size(), 3u);
  EXPECT_EQ(c.elements[0].text, "kept");
  EXPECT_EQ(c.elements[1].type, Type::kObject);
  // The object opens with four frames on the stack, so it is kept; its member would come with
  // five, above kKeptDepth, and is dropped.
  EXPECT_TRUE(c.elements[1].members.empty());
  EXPECT_EQ(c.elements[2].type, Type::kArray);
  EXPECT_TRUE(c.elements[2].elements.empty());
  // Content dropped under "c" must not disturb what follows: "e" still gets its own name and
  // members.
  const OrderedNode& e = b.members[1].second;
  ASSERT_EQ(e.members.size(), 2u);
  EXPECT_EQ(e.members[0].first, "f");
  EXPECT_EQ(e.members[0].second.text, "g");
  EXPECT_EQ(e.members[1].first, "h");
  EXPECT_TRUE(e.members[1].second.members.empty());
}

TEST(ParseOrdered, AcceptsNestingUpToTheLimitOnly) {
  std::string deep = "{\"x\":";
  // The outer object counts as one level, so kMaxDepth - 1 arrays reach the limit exactly. Most of
  // them lie below the kept depth, yet the parser still counts them.
  deep.append(json::kMaxDepth - 1, '[');
  deep.append(json::kMaxDepth - 1, ']');
  deep.append("}");
  auto tree = ParseOrdered(deep);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->members[0].second.type, Type::kArray);

  std::string deeper = "{\"x\":";
  deeper.append(json::kMaxDepth, '[');
  deeper.append(json::kMaxDepth, ']');
  deeper.append("}");
  EXPECT_FALSE(ParseOrdered(deeper));
}

}  // namespace
}  // namespace tavrik::config
