/*
 * Checks the JSON reader's rules by feeding it texts and comparing values, member order and error
 * messages. Tables of cases drive many of the tests, and each row's name or text goes into
 * SCOPED_TRACE so that a failure tells which row broke. Two agreements run through the tests:
 * Validate has to give the verdict and message of Parse, and the slower reader for repeated names
 * has to give the values of the common one. RepeatWatch, which chooses between those two readers,
 * is also driven directly, without a parser. The arena test alone starts threads.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "json/internal/repeats.h"
#include "json/writer.h"

namespace tavrik::json {
namespace {

TEST(Parse, AcceptsExactlyOneValue) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  };
  // Parse turns leftover input into a failure itself: the parser stops after the first value, and
  // a count below the text's length becomes "extra data". That is what rejects "[] []" and "[]x",
  // while trailing white space is consumed. The 0xFF byte passes only because the parse options
  // allow invalid UTF-8.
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
  // A text can take either of two routes through Validate: the Scanner pass, or the full parser
  // when that pass declines. Nine nested brackets exceed kQuickDepth (8) and so need the second
  // route although they are well-formed.
  const std::string cases[] = {
      R"( {"a":[1,2.5,"x",null,true]} )", "[] []", "   ", "", "{", "[1,]", "\"\xFF\"", "nul",
      std::string(kMaxDepth + 1, '['),
      // The shapes of common arguments, which a quick pass checks, and
      // near misses that must still fail as the parser says.
      R"({"message":"m0_0","n":-12.5e+3,"ok":false,"none":null,"list":[0,1e9,{}],"e":"\"\\/\b\f\n\r\t"})",
      R"({"a":1,})", R"({"a" 1})", R"({"a":1}})", R"([1 2])", "01", "1.", "-", ".5", "+1", "1e", "1e+",
      "tru", "nulll", "truex", R"({'a':1})", "\"a\x01\"", R"("\x")", R"("\u00e9")", R"({"a":"\ud800"})",
      "-0", "0.0e0", R"({"":""})", std::string(9, '[') + std::string(9, ']'),
      // Numbers past the full parser's own limits, which it must judge.
      "[9246744703709551614,-922337203685477580e-39246744703709551614,-24]",
      "[1111101.011411151e92011411151]", "1e2147483648", "1e9999", "123456789012345678901234567890",
      "0.123456789012345678901234567890e-10",
  };
  for (const std::string& text : cases) {
    // Cut to 40 bytes because one case is 10001 brackets long.
    SCOPED_TRACE(text.substr(0, 40));
    auto parsed = Parse(text);
    auto checked = Validate(text);
    // Must be an ASSERT: the message comparison below calls error() on both results, which makes
    // sense only once both are known to have failed.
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
  // At both levels the names are in alphabetical order as well as document order, so the
  // comparison with Marshal's text does not depend on which of the two a writer follows.
  const std::string schema =
      R"({"properties":{"text":{"description":"what to echo","type":"string"}},"type":"object"})";
  std::optional<Value> moved;
  {
    // The hint of 16 is raised to 256 by NewSharedArena. The 800 copies made below outgrow that
    // block, since the arena frees nothing before it goes, so the threads also make it fetch new
    // blocks.
    auto message = Parse(R"({"id":1,"result":{"inputSchema":)" + schema + "}}",
                         NewSharedArena(16));
    ASSERT_TRUE(message);
    // Move construction takes over the member's storage pointer along with its contents. That
    // counted pointer is what keeps the arena alive when `message` is destroyed at the closing
    // brace.
    moved.emplace(std::move(message->at("result").at("inputSchema")));
  }
  const Value& member = *moved;
  // Memory from the default resource is not reference counted, so this would be false had the move
  // fallen back to a copy there.
  ASSERT_TRUE(member.storage().is_shared()) << "the member left its arena";
  ASSERT_EQ(Marshal(member), schema);

  // Sized before any thread starts and never resized after, so the references the threads hold
  // stay valid, and each thread writes only its own element.
  std::vector<std::string> copies(4);
  {
    // The inner block matters: jthread joins in its destructor, so every write to `copies` is
    // finished before the loop after the block reads them.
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
  // All five bytes are consumed before the parser finds the array unclosed, hence an offset equal
  // to the text's length.
  auto v = Parse("[1, 2");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "incomplete JSON at offset 5");
}

TEST(Parse, AcceptsDeepNestingUpToTheLimit) {
  std::string deep(kMaxDepth, '[');
  deep.append(kMaxDepth, ']');
  EXPECT_TRUE(Parse(deep));
  // The brackets are balanced, so the nesting limit is the only reason left to fail.
  std::string deeper(kMaxDepth + 1, '[');
  deeper.append(kMaxDepth + 1, ']');
  EXPECT_FALSE(Parse(deeper));
}

TEST(Parse, LaterDuplicateMemberWins) {
  auto v = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().at("a").as_int64(), 2);
}

// The members of every object in document order, with their values: what
// the boost serializer writes keeps the order the object holds.
std::string InOrder(const Value& v) { return boost::json::serialize(v); }

TEST(Parse, RepeatedNameStandsWhereItsLastOccurrenceStands) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the value with every object's members in held order
  };
  // 300 names are well past the 16 that RepeatWatch compares one by one, so the repeat of k7 has
  // to be found in its hash table. The expected text drops the seven characters of "k7":7, from
  // its early place and gains the new member at the end.
  std::string many = "{";
  for (int i = 0; i < 300; i++) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string many_want = many;
  many += "\"k7\":\"last\"}";
  many_want.replace(many_want.find("\"k7\":7,"), 7, "");
  many_want += "\"k7\":\"last\"}";
  // Each level repeats "a" only after its nested object has closed. The first repeat is met with
  // 200 objects and 400 names open, beyond the in-place room of both of the watch's stacks (32 and
  // 64). The innermost object closes first and so gets "a":0, the outermost "a":199.
  std::string deep_in, deep_want;
  for (int i = 0; i < 200; i++) {
    deep_in += "{\"a\":0,\"b\":";
    deep_want += "{\"b\":";
  }
  deep_in += "null";
  deep_want += "null";
  for (int i = 0; i < 200; i++) {
    deep_in += ",\"a\":" + std::to_string(i) + "}";
    deep_want += ",\"a\":" + std::to_string(i) + "}";
  }
  const Case cases[] = {
      {"exact repeat around a case variant", R"({"name":"x","NAME":"t","name":"u"})",
       R"({"NAME":"t","name":"u"})"},
      {"three times, other members between",
       R"({"a":1,"b":2,"a":3,"c":4,"a":5})", R"({"b":2,"c":4,"a":5})"},
      {"the repeated value is a container", R"({"a":{"x":1},"B":[1],"a":[{"y":1,"y":2}]})",
       R"({"B":[1],"a":[{"y":2}]})"},
      {"a later null still wins", R"({"a":"x","a":null})", R"({"a":null})"},
      {"a name written with escapes", R"({"ab":1,"A":2,"a\u0062":3})", R"({"A":2,"ab":3})"},
      {"repeats in objects side by side", R"([{"a":1,"A":2,"a":3},{"a":4},{"A":5,"A":6}])",
       R"([{"A":2,"a":3},{"a":4},{"A":6}])"},
      {"a nested object's name is not the outer one's", R"({"a":1,"o":{"a":2,"b":3},"b":4})",
       R"({"a":1,"o":{"a":2,"b":3},"b":4})"},
      {"many members", many, many_want},
      {"deep nesting", deep_in, deep_want},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(InOrder(*v), c.want);
  }
  // Numbers are rounded as exactly on this way as on the common one.
  auto n = Parse(R"({"n":0.1,"n":2.2250738585072011e-308,"m":[0.3]})");
  ASSERT_TRUE(n);
  // This number lies just below the smallest normal double, where conversions easily miss by one
  // unit, so the comparison is exact on purpose.
  EXPECT_EQ(n->at("n").as_double(), 2.2250738585072011e-308);
  EXPECT_EQ(n->at("m").at(0).as_double(), 0.3);
  // Only the member written last is looked at.
  auto v = Parse(R"({"id":5,"ID":"a","id":"b"})");
  ASSERT_TRUE(v);
  std::string id;
  // The object held is {"ID":"a","id":"b"}, and Field takes the last match. Had the later value
  // been put at the first id's place, "ID" would come last and the result would be "a".
  ASSERT_TRUE(ReadString(v->as_object(), "id", &id));
  EXPECT_EQ(id, "b");
}

TEST(Parse, RepeatedNameDoesNotHideALaterFault) {
  struct Case {
    const char* in;
    const char* error;
  };
  // The common reader stops at the second "a", before reaching the fault. The text is then read
  // again from its start, so offsets still count from the first byte: in the last row the stray
  // bracket is byte 14.
  const Case cases[] = {
      {R"({"a":1,"a":2)", "incomplete JSON at offset 12"},
      {R"({"a":1,"a":2} x)", "extra data at offset 14"},
      {R"({"a":1,"a":[1,]})", "syntax error at offset 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.error);
    EXPECT_EQ(Validate(c.in).error().message(), c.error);
  }
}

// The slower reader, taken for texts that repeat a name, reads every other
// text exactly as the common one does.
TEST(ParseKeepingLastMembers, AgreesWithParseWithoutRepeats) {
  // Has to match the options Parse uses: Boost's default depth of 32 would refuse the 10000 nested
  // arrays, and strict UTF-8 the 0xFF string.
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;
  // The names in the fourth row differ only by letter case or by Unicode equivalence. Names are
  // compared as exact bytes, so none counts as a repeat.
  const std::string cases[] = {
      R"({"a":[1,-2,3.5,1e-7,1e400,18446744073709551615,true,false,null],"b":{"c":"\u00e9\n"}})",
      R"([0.1,2.2250738585072011e-308,9007199254740993,-0.0,123456789012345678901234567890])",
      "\"\xFF\xFE\"",
      R"({"A":1,"a":2,"\u00c5":3,"\u212b":4})",
      std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'),
      "{}",
      "[]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto common = Parse(text);
    auto slower = internal::ParseKeepingLastMembers(text, opt, {});
    ASSERT_TRUE(common);
    ASSERT_TRUE(slower);
    EXPECT_EQ(InOrder(*slower), InOrder(*common));
    // When neither value can be written, both sides become "unwritable" and agree; a failure on
    // one side alone is still a mismatch.
    EXPECT_EQ(Marshal(*slower).value_or("unwritable"), Marshal(*common).value_or("unwritable"));
  }
}

TEST(RepeatWatch, SeesARepeatOnlyWithinOneObject) {
  // Each step opens an object ('{'), closes one ('}') or gives a name; the
  // names that must be reported as repeats are marked with '!'.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"siblings", {"{", "a", "b", "!a", "}", "{", "a", "}"}},
      {"nested and back", {"{", "a", "{", "a", "!a", "}", "b", "!a", "}"}},
      {"letter case counts", {"{", "a", "A", "!a", "}"}},
      {"empty name", {"{", "", "!", "}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::RepeatWatch watch;
    for (const std::string& step : c.steps) {
      if (step == "{") {
        watch.ObjectBegin();
      } else if (step == "}") {
        watch.ObjectEnd();
      } else {
        // The mark is stripped before the name is given, so a bare "!" stands for the empty name
        // expected as a repeat.
        bool want = !step.empty() && step[0] == '!';
        EXPECT_EQ(watch.Key(want ? std::string_view(step).substr(1) : step), want) << step;
      }
    }
  }

  // A name given in pieces is one name; thousands of names in hundreds of
  // objects, open at once or one after the other.
  internal::RepeatWatch watch;
  // This object stays open until the last check of `watch`, so its one name has to survive
  // everything nested inside it.
  watch.ObjectBegin();
  watch.KeyPart("na");
  EXPECT_FALSE(watch.Key("me"));
  EXPECT_TRUE(watch.Key("name"));
  for (int depth = 0; depth < 300; depth++) {
    watch.ObjectBegin();
    // The 17th name moves an object from the linear list to the shared hash table, so 20 names
    // cover both forms and the move between them. The table grows repeatedly on its way to 6000
    // entries.
    for (int i = 0; i < 20; i++) EXPECT_FALSE(watch.Key("k" + std::to_string(i)));
  }
  for (int depth = 0; depth < 300; depth++) {
    EXPECT_TRUE(watch.Key("k" + std::to_string(depth % 20)));
    // Entries of closed objects stay in the table. "other" is new each time only because an entry
    // includes its object's serial number.
    EXPECT_FALSE(watch.Key("other"));
    watch.ObjectEnd();
  }
  EXPECT_TRUE(watch.Key("name"));

  // Many small objects open at once, each with the names of the others.
  internal::RepeatWatch small;
  for (int depth = 0; depth < 100; depth++) {
    small.ObjectBegin();
    for (const char* name : {"a", "b", "c"}) EXPECT_FALSE(small.Key(name));
  }
  for (int depth = 0; depth < 100; depth++) {
    // Alternates between the first and last name of an object, so that both ends of its range in
    // the digest stack are checked as the objects close.
    EXPECT_TRUE(small.Key(depth % 2 ? "a" : "c"));
    EXPECT_FALSE(small.Key("d"));
    small.ObjectEnd();
  }
}

TEST(Field, MatchesCaseInsensitivelyLastMemberWins) {
  // The parser decodes the escapes, so the last two keys begin with the long s (U+017F) and the
  // Kelvin sign (U+212A), which fold to s and k. Both keys have more bytes than their fields,
  // which EqualFold's length test lets through.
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
  // The longer key fails when the field's bytes run out; the shorter one is refused by length
  // before any decoding.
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
  // The parser's choice of kind decides the outcome. 9223372036854775808 is one past INT64_MAX and
  // arrives as uint64, while 1e3 arrives as a double and is refused although its value is whole.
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
  // U+FFFD is EF BF BD in UTF-8. The first expected string is split in two because a "b" directly
  // after \xBD would be read as another hex digit. In the "two highs" row the second escape is no
  // low half, so the first is replaced alone and the second is then judged by itself.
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
