/*
 * Runs tables of input lines through ParseBatch and compares the outcome with exact error texts or
 * expected field values. Behind that one entry point lie two readers: a quick one for calls
 * spelled the common way, and the full JSON reader, which takes the line from its start again
 * whenever the quick one gives up. Error texts come from the full path alone, while the accepted
 * lines exercise both. The tests share no state and can run in any order.
 */
#include "protocol/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrik::protocol {
namespace {

// Texts are compared whole, so a change of wording in wrongKind, readCall, parseCall or the JSON
// reader shows up here.
TEST(ParseBatch, RejectsLinesWithTheirMessage) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  // `[null]` passes readCall, which takes null as nothing to fill, and fails only when parseCall
  // finds no "id" among zero members. `[{"type":5}]` lacks an id too, but readCall meets the wrong
  // kind before presence is checked. In the line of three calls the quick reader gives up at the
  // second and its first call is dropped; the full reader starts over and counts from 0, hence
  // "call 1".
  const Case cases[] = {
      {"null", "null", "input line is not a JSON array"},
      {"empty object", "{}", "input line is not a JSON array"},
      {"number", "5", "input line is not a JSON array"},
      {"string", R"("x")", "input line is not a JSON array"},
      {"lone bracket", "[", "invalid JSON: incomplete JSON at offset 1"},
      {"two arrays", "[][]", "invalid JSON: extra data at offset 2"},
      {"only spaces", "   ", "invalid JSON: incomplete JSON at offset 3"},
      {"number element", "[1]",
       "call 0: invalid call object: cannot read number into value of type "
       "ToolCall"},
      {"array element", "[[]]",
       "call 0: invalid call object: cannot read array into value of type "
       "ToolCall"},
      {"null element", "[null]", R"(call 0: missing required field "id")"},
      {"no id", R"([{"function":{"name":"a__b"}}])",
       R"(call 0: missing required field "id")"},
      {"id in capitals", R"([{"ID":"x","function":{"name":"a__b"}}])",
       R"(call 0: missing required field "id")"},
      {"no function", R"([{"id":"x"}])",
       R"(call 0: missing required field "function.name")"},
      {"null function", R"([{"id":"x","function":null}])",
       R"(call 0: missing required field "function.name")"},
      {"empty function", R"([{"id":"x","function":{}}])",
       R"(call 0: missing required field "function.name")"},
      {"function in capitals", R"([{"id":"x","Function":{"name":"a__b"}}])",
       R"(call 0: missing required field "function.name")"},
      {"name in capitals", R"([{"id":"x","function":{"NAME":"a__b"}}])",
       R"(call 0: missing required field "function.name")"},
      {"string function", R"([{"id":"x","function":"a__b"}])",
       R"(call 0: invalid call object: cannot read string into field "function" of type object)"},
      {"number id", R"([{"id":1,"function":{"name":"a__b"}}])",
       R"(call 0: invalid call object: cannot read number into field "id" of type string)"},
      {"boolean type", R"([{"id":"x","type":true,"function":{"name":"a__b"}}])",
       R"(call 0: invalid call object: cannot read boolean into field "type" of type string)"},
      {"object arguments",
       R"([{"id":"x","function":{"name":"a__b","arguments":{}}}])",
       "call 0: invalid call object: cannot read object into field "
       "\"function.arguments\" "
       "of type string"},
      {"number name", R"([{"id":"x","function":{"name":5}}])",
       R"(call 0: invalid call object: cannot read number into field "function.name" of type string)"},
      // A wrong kind fails the read even when a later member of the same name
      // would fit.
      {"wrong kind before a fitting duplicate",
       R"([{"Id":1,"id":"x","function":{"name":"a__b"}}])",
       R"(call 0: invalid call object: cannot read number into field "id" of type string)"},
      {"kind checked before presence", R"([{"type":5}])",
       R"(call 0: invalid call object: cannot read number into field "type" of type string)"},
      {"second of three faulty",
       R"([{"id":"a","function":{"name":"s__t"}},{"id":"b"},{"id":"c","function":{"name":"s__t"}}])",
       R"(call 1: missing required field "function.name")"},
  };
  for (const Case& c : cases) {
    // Puts the case's name into a failure's output; the line number is the same for every case.
    SCOPED_TRACE(c.name);
    auto got = ParseBatch(c.line);
    // Ends the whole test when a line is wrongly accepted, since the next check needs an error to
    // read. A wrong text is only recorded, and the loop goes on.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Wrapping puts "invalid JSON" in front of the reader's text, while cause() still gives that text
// alone. The input ends after three characters, hence offset 3.
TEST(ParseBatch, KeepsTheReadersFaultAsTheCause) {
  auto got = ParseBatch("[1,");
  ASSERT_FALSE(got);
  // Fatal, because the next line goes through this pointer.
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), "incomplete JSON at offset 3");
}

TEST(ParseBatch, ReadsCallsInOrder) {
  struct Case {
    const char* name;
    std::string line;
    // Filled by position as {ID, Type, {Name, Arguments}}. All four are strings, so swapping two
    // fields in the structs would still compile and shift the expected values.
    std::vector<ToolCall> want;
  };
  // `[]` goes to the full reader, as the quick one wants a call object right after the bracket.
  // With "id":"a","ID":"b" the quick reader refuses "ID"; the full one matches both to one field,
  // so "b" overwrites "a", and the exact "id" satisfies the presence check. Members that are null
  // still count as present, so that call passes with empty texts.
  const Case cases[] = {
      {"empty batch", "[]", {}},
      {"empty batch with spaces", " [ ] \t", {}},
      {"full call",
       R"([{"id":"call_1","type":"function","function":{"name":"files__read","arguments":"{\"p\":1}"}}])",
       {{"call_1", "function", {"files__read", R"({"p":1})"}}}},
      {"nulls leave fields empty",
       R"([{"id":null,"type":null,"function":{"name":null,"arguments":null}}])",
       {{"", "", {"", ""}}}},
      {"fields filled without regard to case",
       R"([{"id":"a","TYPE":"function","function":{"name":"s__t","Arguments":"{}"}}])",
       {{"a", "function", {"s__t", "{}"}}}},
      {"later member wins",
       R"([{"id":"a","ID":"b","function":{"name":"s__t"}}])",
       {{"b", "", {"s__t", ""}}}},
      {"later null keeps the earlier text",
       R"([{"id":"a","Id":null,"function":{"name":"s__t"}}])",
       {{"a", "", {"s__t", ""}}}},
      {"unknown members ignored",
       R"([{"id":"a","extra":[1,{"x":2}],"function":{"name":"s__t","more":5}}])",
       {{"a", "", {"s__t", ""}}}},
      {"two calls same id",
       R"([{"id":"a","function":{"name":"s__t"}},{"id":"a","function":{"name":"s__u"}}])",
       {{"a", "", {"s__t", ""}}, {"a", "", {"s__u", ""}}}},
      {"members in any order, white space anywhere",
       " [ {\"function\" : { \"arguments\" : \"{ }\" , \"name\" : \"s__t\" } ,\n\"id\" : \"a\" } ,"
       "{\"type\":\"function\",\"id\":\"b\",\"function\":{\"name\":\"s__u\"}} ] \r",
       {{"a", "", {"s__t", "{ }"}}, {"b", "function", {"s__u", ""}}}},
      {"escapes in texts",
       R"([{"id":"q\"\\\/\b\f\n\r\t","function":{"name":"s__t","arguments":"{\"k\":\"\\u00e9\"}"}}])",
       {{"q\"\\/\b\f\n\r\t", "", {"s__t", R"({"k":"\u00e9"})"}}}},
      {"unicode escape decoded",
       R"([{"id":"\u00e9\ud83d\ude00","function":{"name":"s__t"}}])",
       {{"\xc3\xa9\xf0\x9f\x98\x80", "", {"s__t", ""}}}},
      {"same member twice, exact case",
       R"([{"id":"a","function":{"name":"s__t","name":"s__u"},"id":"b"}])",
       {{"b", "", {"s__u", ""}}}},
      {"invalid utf8 kept",
       "[{\"id\":\"\xFF\",\"function\":{\"name\":\"s__t\"}}]",
       {{"\xFF", "", {"s__t", ""}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBatch(c.line);
    ASSERT_TRUE(got) << got.error().message();
    // The loop below indexes by the expected count, so a shorter result has to end the test here.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      // Compared one by one: ToolCall declares no operator==, and a failure then shows which field
      // differs.
      EXPECT_EQ((*got)[i].ID, c.want[i].ID);
      EXPECT_EQ((*got)[i].Type, c.want[i].Type);
      EXPECT_EQ((*got)[i].Function.Name, c.want[i].Function.Name);
      EXPECT_EQ((*got)[i].Function.Arguments, c.want[i].Function.Arguments);
    }
  }
}

}  // namespace
}  // namespace tavrik::protocol
