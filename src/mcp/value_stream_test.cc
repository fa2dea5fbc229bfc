#include "mcp/value_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mcp/transport.h"

namespace tavrik::mcp {
namespace {

struct Outcome {
  std::vector<std::string> values;
  std::string error;  // empty: the stream ended cleanly
};

// Feeds `input` in pieces of `chunk` bytes, taking every value as soon as it
// is complete, then ends the stream.
Outcome Split(std::string_view input, size_t chunk) {
  ValueStream s;
  Outcome out;
  for (size_t i = 0; i < input.size(); i += chunk) {
    size_t n = std::min(chunk, input.size() - i);
    std::span<char> room = s.Prepare(n);
    std::memcpy(room.data(), input.data() + i, n);
    s.Commit(n);
    for (;;) {
      auto v = s.Next();
      if (!v) {
        out.error = v.error().message();
        return out;
      }
      if (!*v) break;
      out.values.push_back(std::move(**v));
    }
  }
  for (;;) {
    auto v = s.Finish();
    if (!v) {
      out.error = v.error().message();
      break;
    }
    if (!*v) break;
    out.values.push_back(std::move(**v));
  }
  return out;
}

TEST(ValueStream, SplitsValuesWhateverThePieces) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> values;
    std::string error;
    // Trailing data is judged only when it arrives with its value, so these
    // rows hold only when the input comes in one piece.
    bool one_piece = false;
  };
  const Case cases[] = {
      {"one per line", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}, ""},
      {"crlf line ends", "{\"a\":1}\r\n{\"b\":2}\r\n", {"{\"a\":1}", "{\"b\":2}"}, ""},
      {"last line without end", "{\"a\":1}\n{\"b\":2}", {"{\"a\":1}", "{\"b\":2}"}, ""},
      {"white space between values", "  \n\t{}\n\n \r\n[]\n", {"{}", "[]"}, ""},
      {"value spanning lines", "{\n  \"a\": [1,\n 2]\n}\n", {"{\n  \"a\": [1,\n 2]\n}"}, ""},
      {"brackets and quotes inside strings",
       R"({"s":"}]\"{\\"}
)",
       {R"({"s":"}]\"{\\"})"},
       ""},
      {"nested", "[{\"a\":[{}]},[[]]]\n", {"[{\"a\":[{}]},[[]]]"}, ""},
      {"bare string and number", "\"x\"\n12.5e3\n", {"\"x\"", "12.5e3"}, ""},
      {"number ended by the stream", "true\n-1", {"true", "-1"}, ""},
      {"two on one line",
       "{\"a\":1} {\"b\":2}\n",
       {},
       "invalid trailing data at the end of stream",
       true},
      {"two on one line without blank",
       "{}{}\n",
       {},
       "invalid trailing data at the end of stream",
       true},
      {"garbage after a value", "{}x\n", {}, "invalid trailing data at the end of stream", true},
      {"good value then bad line",
       "{}\n{} {}\n",
       {"{}"},
       "invalid trailing data at the end of stream",
       true},
      {"log line",
       "Starting server...\n",
       {},
       "invalid character 'S' looking for beginning of value"},
      {"control byte",
       "\x01{}\n",
       {},
       "invalid character \"\\x01\" looking for beginning of value"},
      {"quote in message", "'x'\n", {}, "invalid character '\\'' looking for beginning of value"},
      {"cut in an object", "{\"a\":", {}, "unexpected EOF"},
      {"cut in a string", "{\"a\":\"b\\", {}, "unexpected EOF"},
      {"empty", "", {}, ""},
      {"only white space", " \r\n\n", {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<size_t> chunks = {c.input.size() + 1};
    if (!c.one_piece) chunks.insert(chunks.end(), {1, 3});
    for (size_t chunk : chunks) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << chunk);
      Outcome got = Split(c.input, chunk);
      EXPECT_EQ(got.values, c.values);
      EXPECT_EQ(got.error, c.error);
    }
  }
}

TEST(ValueStream, TrailingDataIsJudgedOnlyWhenAlreadyReceived) {
  // The byte after the value arrives later, in another read: the value has
  // already been delivered by then, and the next one begins at the blank.
  ValueStream s;
  auto feed = [&](std::string_view bytes) {
    std::span<char> room = s.Prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    s.Commit(bytes.size());
  };
  feed("{\"a\":1}");
  auto first = s.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "{\"a\":1}");
  feed(" {\"b\":2}\n");
  auto second = s.Next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, "{\"b\":2}");
}

TEST(ValueStream, LargeValueInManyPieces) {
  std::string text(5 << 20, 'x');
  for (size_t i = 0; i < text.size(); i += 1000) text[i] = '\\';  // escapes the next byte
  std::string big = "{\"t\":\"" + text + "\"}";
  std::string input = big + "\n{}\n";
  Outcome got = Split(input, 64 << 10);
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.values.size(), 2u);
  EXPECT_TRUE(got.values[0] == big);
  EXPECT_EQ(got.values[1], "{}");
}

// A value may be as long as a message may be, and no longer: one that goes
// on past the limit fails the stream at once, whatever kind of value it is.
TEST(ValueStream, ValueLongerThanAMessageMayBeFails) {
  const std::string fill(kMaxMessageSize, 'x');
  struct Case {
    const char* name;
    std::string input;
    size_t values;     // complete values expected first
    const char* error;  // "" for none
  };
  const Case cases[] = {
      {"a string at the limit", "\"" + fill.substr(2) + "\"\n", 1, ""},
      {"an endless string", "\"" + fill, 0, "server message exceeds 64 MiB"},
      {"an endless object", "{\"a\":\"" + fill, 0, "server message exceeds 64 MiB"},
      {"an endless number", "1" + std::string(kMaxMessageSize, '0'), 0,
       "server message exceeds 64 MiB"},
      {"after a complete value", "{}\n[" + fill, 1, "server message exceeds 64 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Split(c.input, 1 << 20);
    EXPECT_EQ(out.values.size(), c.values);
    EXPECT_EQ(out.error, c.error);
  }
}

}  // namespace
}  // namespace tavrik::mcp
