/*
 * Checks the event parser on short streams, on streams past the size limit and on the kind of
 * error it reports, and checks MediaType() on a few header values. The table test sends its
 * streams through ParseAll(), which feeds them in pieces of a chosen size, ends the parser and
 * gathers events and error text in a Parsed. The limit test calls Feed() itself, because it must
 * count the bytes until the failure.
 */
#include "mcp/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/transport.h"

namespace tavrik::mcp {

// Declared in the namespace of Event, not in the unnamed one below, so that the test library finds
// it by argument-dependent lookup and prints readable events when a comparison fails.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{name=" << e.name << " id=" << e.id << " data=" << e.data
      << " retry=" << (e.retry ? std::to_string(e.retry->count()) : "none")
      << "}";
}

namespace {

using std::chrono::milliseconds;

struct Parsed {
  std::vector<Event> events;
  std::string error;  // "" when the stream was well formed
};

// Feeds `stream` in pieces of `piece` bytes (0: all at once), then ends it.
Parsed ParseAll(std::string_view stream, size_t piece = 0) {
  EventParser parser;
  Parsed out;
  Status st;
  // One more than the size makes a single step cover the stream, and keeps the step above zero for
  // an empty one.
  if (piece == 0) piece = stream.size() + 1;
  for (size_t i = 0; i < stream.size() && st; i += piece)
    st = parser.Feed(stream.substr(i, piece));
  // End() must not run after a failed Feed(): it would return success and overwrite the error.
  if (st) st = parser.End();
  // The events are collected after a failure too, since those before the malformed line stay
  // queued.
  if (!st) out.error = st.error().message();
  while (auto e = parser.Next()) out.events.push_back(*e);
  return out;
}

TEST(EventParserTest, Streams) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Event> want;
    std::string error;
  };
  // In "data lines joined" the third line has an empty value but still adds its separator, hence
  // "a\nb\n". "DATA" is skipped because names are matched by exact case. A retry that is no number
  // is dropped while its event stays.
  const Case cases[] = {
      {"one event", "data: hello\n\n", {{"", "", "hello", {}}}, ""},
      {"fields trimmed",
       "event:  message \nid:\t7 \ndata:   x y  \n\n",
       {{"message", "7", "x y", {}}},
       ""},
      {"no space after colon",
       "data:{\"a\":1}\n\n",
       {{"", "", "{\"a\":1}", {}}},
       ""},
      {"data lines joined",
       "data: a\ndata: b\ndata:\n\n",
       {{"", "", "a\nb\n", {}}},
       ""},
      {"CR LF line ends",
       "event: e\r\ndata: a\r\n\r\n",
       {{"e", "", "a", {}}},
       ""},
      {"comments and unknown fields skipped",
       ": keep-alive\nfoo: bar\nDATA: no\ndata: x\n\n",
       {{"", "", "x", {}}},
       ""},
      {"comment-only block is no event",
       ": ping\n\n\n\ndata: x\n\n",
       {{"", "", "x", {}}},
       ""},
      {"end of stream ends an event",
       "id: 1\ndata: x",
       {{"", "1", "x", {}}},
       ""},
      {"two events",
       "id: 1\ndata: a\n\nid: 2\nevent: other\ndata: b\n\n",
       {{"", "1", "a", {}}, {"other", "2", "b", {}}},
       ""},
      {"retry alone",
       "retry: 1500\n\n",
       {{"", "", "", milliseconds(1500)}},
       ""},
      {"retry not a number",
       "retry: soon\ndata: x\n\n",
       {{"", "", "x", {}}},
       ""},
      {"id without data is an event", "id: 9\n\n", {{"", "9", "", {}}}, ""},
      {"colon in value", "data: a: b\n\n", {{"", "", "a: b", {}}}, ""},
      {"malformed line",
       "data: ok\n\nnot a field\ndata: never\n\n",
       {{"", "", "ok", {}}},
       "malformed line in SSE stream: \"not a field\""},
      {"malformed last line without line end",
       "data: ok\n\njunk",
       {{"", "", "ok", {}}},
       "malformed line in SSE stream: \"junk\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wherever the reads split the stream, the events are the same.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
      // With pieces of one byte, "\r" and "\n" arrive in separate reads and the text of a line
      // passes through the parser's partial buffer.
      SCOPED_TRACE(piece);
      Parsed got = ParseAll(c.stream, piece);
      EXPECT_EQ(got.events, c.want);
      EXPECT_EQ(got.error, c.error);
    }
  }
}

TEST(EventParserTest, MalformedLineIsCalledSo) {
  EventParser parser;
  auto st = parser.Feed("garbage\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kMalformedEventStream));
}

// An event may be as long as a message may be: an endless line, or data
// lines that never end their event, fail the stream once past the limit.
TEST(EventParserTest, EventLongerThanAMessageMayBeFails) {
  const std::string piece(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string chunk;  // fed over and over
  };
  // The first case grows the unfinished line, the second the data of the open event; the parser
  // adds both up against the limit.
  const Case cases[] = {
      {"one endless line", piece},
      {"data lines without end", "data: " + piece + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventParser parser;
    Status st;
    size_t fed = 0;
    // The extra chunk leaves room for the step that crosses the limit: a line that fills it
    // exactly is still accepted, and the next piece fails. The bound also ends the loop should no
    // failure come.
    while (st && fed <= kMaxMessageSize + c.chunk.size()) {
      st = parser.Feed(c.chunk);
      fed += c.chunk.size();
    }
    ASSERT_FALSE(st) << "no failure after " << fed << " bytes";
    EXPECT_EQ(st.error().message(), "server message exceeds 64 MiB");
    EXPECT_GT(fed, kMaxMessageSize);
    EXPECT_FALSE(parser.Next().has_value());
  }
  // Up to the limit, an event is whole.
  EventParser parser;
  // "data: " and the two line ends add 8 bytes, so the whole text is 8 bytes short of the limit.
  std::string line = "data: " + std::string(kMaxMessageSize - 16, 'y') + "\n\n";
  ASSERT_TRUE(parser.Feed(line));
  auto e = parser.Next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->data.size(), kMaxMessageSize - 16);
}

TEST(MediaTypeTest, Cases) {
  EXPECT_EQ(MediaType("text/event-stream"), "text/event-stream");
  EXPECT_EQ(MediaType("text/event-stream; charset=utf-8"), "text/event-stream");
  // Trimming comes after the cut at ";", so the space in front of it goes as well.
  EXPECT_EQ(MediaType(" Application/JSON ;charset=UTF-8"), "application/json");
  EXPECT_EQ(MediaType(""), "");
}

}  // namespace
}  // namespace tavrik::mcp
