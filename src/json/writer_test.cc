/*
 * Checks the JSON writer by comparing its output with exact expected texts. Strings, numbers and
 * Base64 are passed straight to their functions, while the Marshal tests first read a text with
 * Parse, so they depend on the reader too. Between them they cover escaping, number layout, member
 * order, the merging of names that are written alike, and the failure on numbers that are not
 * finite.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrik::json {
namespace {

TEST(AppendString, EscapesByTheWritingRules) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Inputs are std::string so that the one with a zero byte can carry its length. Each bad byte
  // gives its own U+FFFD: two for the truncated sequence, three for the surrogate. "\xFF" "b" is
  // split because b would otherwise be read as another hex digit of the escape.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"non-ascii as is", "h\xC3\xA9 \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"lone byte", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"truncated sequence", "\xE2\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate encoded", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"delete stays", "\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
    // The valid text that stands for `in` is written the same way.
    std::string valid;
    // Holds because U+FFFD is itself valid UTF-8 and passes through unchanged the second time.
    AppendString(valid, ValidUTF8(c.in));
    EXPECT_EQ(valid, c.want);
  }
  EXPECT_EQ(ValidUTF8("x\xFF"), "x\xEF\xBF\xBD");
  EXPECT_EQ(ValidUTF8("x\xFE"), ValidUTF8("x\xEF\xBF\xBD"));
}

TEST(AppendNumber, WritesEcmascriptShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  // The layout depends on where the decimal point falls. 1e20 has 21 integer digits and is written
  // out, 1e21 would have 22 and takes an exponent; 0.000001 is the smallest power of ten without
  // one. Negative zero loses its sign because zero is handled before the sign is looked at.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {1e3, "1000"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e21, "-1e+21"},
      {2.5e21, "2.5e+21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendNumber(out, c.in));
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendNumber, RejectsNonFinite) {
  std::string out;
  EXPECT_FALSE(AppendNumber(out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(AppendNumber(out, std::numeric_limits<double>::quiet_NaN()));
}

TEST(Marshal, SortsGenericObjectsAtEveryDepthAndKeepsArrayOrder) {
  auto v = Parse(R"({"b":1,"a":[true,null,{"z":1,"y":"<"}],"B":{"d":2.50,"c":1e400}})");
  ASSERT_TRUE(v);
  // 1e400 is beyond the double range: writing must fail, not print "inf".
  EXPECT_FALSE(Marshal(*v));
  v = Parse(R"({"b":1,"a":[true,null,{"z":1,"y":"<"}],"B":{"d":2.50,"c":-0}})");
  ASSERT_TRUE(v);
  auto out = Marshal(*v);
  ASSERT_TRUE(out);
  // The order is by byte, so "B" (0x42) comes before "a" (0x61). The object inside the array is
  // sorted too, while the array's elements stay in place.
  EXPECT_EQ(*out, R"({"B":{"c":0,"d":2.5},"a":[true,null,{"y":"\u003c","z":1}],"b":1})");
}

// Names are sorted and merged as written: with U+FFFD for bytes that are not
// UTF-8, so that the text is sorted and free of repeated names for a reader.
TEST(Marshal, NamesWithBadBytesAreSortedAndMergedAsWritten) {
  // \xFF, \xFE and the real U+FFFD are all written alike, so only the last, 5, survives. The name
  // \xB8z would come before U+FFFD by its raw bytes, but as written it is U+FFFD followed by z and
  // comes after it.
  auto v = Parse("{\"\xB8z\":1,\"a\":2,\"\xFF\":3,\"\xFE\":4,\"\xEF\xBF\xBD\":5,\"b\":6}");
  ASSERT_TRUE(v);
  auto out = Marshal(*v);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\"a\":2,\"b\":6,\"\xEF\xBF\xBD\":5,\"\xEF\xBF\xBDz\":1}");
}

// Small objects and large ones are sorted by different means; both must be
// stable, so that of names written alike the later member is the one kept.
TEST(Marshal, ObjectsOfEverySizeAreSortedStably) {
  // 16 members is the most that the insertion sort takes; from 17 on std::stable_sort is used.
  for (int n : {2, 14, 15, 40}) {  // objects of 4, 16, 17 and 42 members
    SCOPED_TRACE(n);
    std::string text = "{\"\xFE\":\"first\"";
    // Adding 100 gives every number three digits, so byte order equals numeric order; otherwise
    // k10 would sort before k2.
    auto member = [](int i) { return "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i); };
    // Added in descending order, so that the sort has to move them.
    for (int i = n - 1; i >= 0; i--) text += "," + member(i);
    text += ",\"\xFF\":\"last\"}";
    auto v = Parse(text);
    ASSERT_TRUE(v);
    auto out = Marshal(*v);
    ASSERT_TRUE(out);
    std::string want = "{";
    for (int i = 0; i < n; i++) want += member(i) + ",";
    want += "\"\xEF\xBF\xBD\":\"last\"}";
    EXPECT_EQ(*out, want);
  }
}

TEST(Marshal, NumbersRoundTripThroughTheReader) {
  // The first is too large for 64 bits and is read as a double. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, and the tie goes to the even 2^53. The last is exactly halfway
  // between 1 and the next double, and goes to 1.
  const char* texts[] = {"123456789012345678901", "0.1", "2.2250738585072011e-308",
                         "9007199254740993", "1.00000000000000011102230246251565404236316680908203125"};
  const char* want[] = {"123456789012345680000", "0.1", "2.225073858507201e-308",
                        "9007199254740992", "1"};
  for (size_t i = 0; i < std::size(texts); i++) {
    SCOPED_TRACE(texts[i]);
    auto v = Parse(texts[i]);
    ASSERT_TRUE(v);
    auto out = Marshal(*v);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, want[i]);
  }
}

TEST(Base64, PadsByRfc4648) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  // The explicit length keeps the zero byte, and the bytes from 0x80 up show that they are read as
  // unsigned: the six-bit groups are 63, 63, 56 and 0.
  EXPECT_EQ(Base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
}  // namespace tavrik::json
