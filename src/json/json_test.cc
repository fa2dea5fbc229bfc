#include "json/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.h"

namespace tavrik::json {
namespace {

TEST(Parse, AcceptsExactlyOneValue) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"object", R"( {"a":1} )", true},
      {"surrounding white space", " \t\r\n[]\n", true},
      {"two values", "[] []", false},
      {"trailing garbage", "[]x", false},
      {"only spaces", "   ", false},
      {"empty", "", false},
      {"lone bracket", "[", false},
      {"comment", "[] // c", false},
      {"trailing comma", "[1,]", false},
      {"bom", "\xEF\xBB\xBF[]", false},
      {"invalid utf8 in string", "\"\xFF\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.in).has_value(), c.ok);
  }
}

TEST(Validate, AgreesWithParse) {
  const std::string cases[] = {
      R"( {"a":[1,2.5,"x",null,true]} )", "[] []", "   ", "", "{", "[1,]", "\"\xFF\"", "nul",
      std::string(kMaxDepth + 1, '['),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto parsed = Parse(text);
    auto checked = Validate(text);
    ASSERT_EQ(checked.has_value(), parsed.has_value());
    if (!parsed) {
      EXPECT_EQ(checked.error().message(), parsed.error().message());
    }
  }
}

// A member moved out of a message keeps the message's arena alive, and
// copies made of it on several threads at once (each allocating from that
// arena) stay intact.
TEST(NewSharedArena, MembersOutliveTheMessageAndCopyOnAnyThread) {
  const std::string schema =
      R"({"properties":{"text":{"description":"what to echo","type":"string"}},"type":"object"})";
  std::optional<Value> moved;
  {
    auto message = Parse(R"({"id":1,"result":{"inputSchema":)" + schema + "}}",
                         NewSharedArena(16));
    ASSERT_TRUE(message);
    moved.emplace(std::move(message->at("result").at("inputSchema")));
  }
  const Value& member = *moved;
  ASSERT_TRUE(member.storage().is_shared()) << "the member left its arena";
  ASSERT_EQ(Marshal(member), schema);

  std::vector<std::string> copies(4);
  {
    std::vector<std::jthread> threads;
    for (auto& out : copies) {
      threads.emplace_back([&member, &out] {
        for (int i = 0; i < 200; i++) {
          Value copy = member;
          auto text = Marshal(copy);
          out = text ? *text : "marshal failed";
        }
      });
    }
  }
  for (const auto& text : copies) EXPECT_EQ(text, schema);
}

TEST(Parse, DescribesTheFaultWithItsOffset) {
  auto v = Parse("[1, 2");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "incomplete JSON at offset 5");
}

TEST(Parse, AcceptsDeepNestingUpToTheLimit) {
  std::string deep(kMaxDepth, '[');
  deep.append(kMaxDepth, ']');
  EXPECT_TRUE(Parse(deep));
  std::string deeper(kMaxDepth + 1, '[');
  deeper.append(kMaxDepth + 1, ']');
  EXPECT_FALSE(Parse(deeper));
}

TEST(Parse, LaterDuplicateMemberWins) {
  auto v = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().at("a").as_int64(), 2);
}

TEST(Field, MatchesCaseInsensitivelyLastMemberWins) {
  auto v = Parse(R"({"ID":"a","other":1,"id":"b","Name":"n","\u017Fize":"s","\u212Aey":"k"})");
  ASSERT_TRUE(v);
  const Object& obj = v->as_object();
  std::string id, name, size, key;
  ASSERT_TRUE(ReadString(obj, "id", &id));
  ASSERT_TRUE(ReadString(obj, "name", &name));
  ASSERT_TRUE(ReadString(obj, "size", &size));
  ASSERT_TRUE(ReadString(obj, "key", &key));
  EXPECT_EQ(id, "b");
  EXPECT_EQ(name, "n");
  EXPECT_EQ(size, "s");
  EXPECT_EQ(key, "k");
  EXPECT_EQ(Field(obj, "missing"), nullptr);
  EXPECT_FALSE(EqualFold("idx", "id"));
  EXPECT_FALSE(EqualFold("i", "id"));
}

TEST(ReadString, NullLeavesTheFieldAndWrongKindFails) {
  auto v = Parse(R"({"a":null,"b":5,"c":{}})");
  ASSERT_TRUE(v);
  std::string s = "keep";
  ASSERT_TRUE(ReadString(v->as_object(), "a", &s));
  EXPECT_EQ(s, "keep");
  auto st = ReadString(v->as_object(), "b", &s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot read number into field \"b\" of type string");
  EXPECT_FALSE(ReadString(v->as_object(), "c", &s));
}

TEST(ReadInt64, TakesOnlyPlainIntegersInRange) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {R"({"t":1500})", true, 1500},
      {R"({"t":-5})", true, -5},
      {R"({"t":9223372036854775807})", true, INT64_MAX},
      {R"({"t":9223372036854775808})", false, 0},
      {R"({"t":2.5})", false, 0},
      {R"({"t":1e3})", false, 0},
      {R"({"t":"5"})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_TRUE(v);
    int64_t got = 0;
    EXPECT_EQ(ReadInt64(v->as_object(), "t", &got).has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace tavrik::json

namespace tavrik::json {
namespace {

TEST(Parse, TakesUnpairedSurrogateEscapesAsTheReplacementCharacter) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;  // the string's bytes, or nullptr when parsing must fail
  };
  const Case cases[] = {
      {"lone high", R"("a\ud800b")", "a\xEF\xBF\xBD" "b"},
      {"lone low", R"("\uDC00")", "\xEF\xBF\xBD"},
      {"two highs", R"("\ud800\uD800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high at end", R"("\ud83d")", "\xEF\xBF\xBD"},
      {"proper pair kept", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"escaped backslash is no escape", R"("\\ud800")", "\\ud800"},
      {"after escaped quote", R"("\"\ud800")", "\"\xEF\xBF\xBD"},
      {"malformed escape still fails", R"("\ud80")", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.in);
    EXPECT_EQ(Validate(c.in).has_value(), c.want != nullptr);
    if (c.want == nullptr) {
      EXPECT_FALSE(v);
      continue;
    }
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(View(v->as_string()), c.want);
  }
  // Outside strings nothing is touched, and texts without such escapes are
  // not copied.
  EXPECT_FALSE(ReplaceLoneSurrogates(R"({"k":"\u00e9"})"));
}

}  // namespace
}  // namespace tavrik::json
