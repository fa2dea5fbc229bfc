#include "pipeline/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tavrik::pipeline {
namespace {

struct Got {
  int64_t lineNo;
  std::string bytes;
  bool tooLong;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << g.lineNo << ", "
            << (g.bytes.size() > 40 ? g.bytes.substr(0, 40) + "..." : g.bytes)
            << " (" << g.bytes.size() << " bytes), "
            << (g.tooLong ? "tooLong" : "ok") << "}";
}

// Every line up to the end of input, which must be reached without failure.
std::vector<Got> readAll(LineReader& reader) {
  std::vector<Got> out;
  for (;;) {
    auto line = reader.Next();
    if (!line) {
      EXPECT_TRUE(Is(line.error(), io::kEOF)) << line.error().message();
      return out;
    }
    out.push_back({line->lineNo, std::string(line->bytes), line->tooLong});
  }
}

TEST(LineReader, SplitsAndNumbersLines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Got> want;
  };
  const Case cases[] = {
      {"empty input", "", {}},
      {"only line endings", "\n\r\n\n\r\n", {}},
      {"lf", "a\nbb\n", {{1, "a", false}, {2, "bb", false}}},
      {"crlf", "a\r\nbb\r\n", {{1, "a", false}, {2, "bb", false}}},
      {"last line without ending",
       "a\nlast",
       {{1, "a", false}, {2, "last", false}}},
      {"blank lines not counted",
       "\n\na\n\r\n\nb\n",
       {{1, "a", false}, {2, "b", false}}},
      {"spaces are a line", "  \n", {{1, "  ", false}}},
      {"cr inside kept", "a\rb\n", {{1, "a\rb", false}}},
      {"only one cr dropped", "a\r\r\n", {{1, "a\r", false}}},
      {"lone cr is a line", "\r\n\r", {{1, "\r", false}}},
      {"final cr kept at end of input", "a\r", {{1, "a\r", false}}},
  };
  for (const Case& c : cases) {
    // Whole reads take the buffer path, one-byte reads the collecting path.
    for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      io::StringReader r(c.input, chunk);
      LineReader reader(r);
      EXPECT_EQ(readAll(reader), c.want);
    }
  }
}

TEST(LineReader, AcceptsExactlyMaxLineSize) {
  struct Case {
    const char* name;
    size_t size;         // bytes before the ending
    std::string ending;  // "" for end of input
    bool tooLong;
  };
  const Case cases[] = {
      {"limit with lf", MaxLineSize, "\n", false},
      {"limit with crlf", MaxLineSize, "\r\n", false},
      {"limit at end of input", MaxLineSize, "", false},
      {"one over with lf", MaxLineSize + 1, "\n", true},
      {"one over with crlf", MaxLineSize + 1, "\r\n", true},
      {"one over at end of input", MaxLineSize + 1, "", true},
      // At the end of input a final carriage return is part of the line.
      {"limit and a final cr", MaxLineSize, "\r", true},
      {"one under and a final cr", MaxLineSize - 1, "\r", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input(c.size, 'x');
    input += c.ending;
    std::string expectBytes =
        c.ending == "\r" ? input : std::string(c.size, 'x');
    bool lastLine = c.ending.empty() || c.ending == "\r";
    if (!lastLine) input += "[]\n";
    io::StringReader r(std::move(input));
    LineReader reader(r);
    auto first = reader.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->lineNo, 1);
    EXPECT_EQ(first->tooLong, c.tooLong);
    if (c.tooLong) {
      EXPECT_TRUE(first->bytes.empty());
    } else {
      EXPECT_EQ(first->bytes.size(), expectBytes.size());
      EXPECT_TRUE(first->bytes == expectBytes);
    }
    if (!lastLine) {
      auto next = reader.Next();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->lineNo, 2);
      EXPECT_EQ(next->bytes, "[]");
      EXPECT_FALSE(next->tooLong);
    }
    auto end = reader.Next();
    ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), io::kEOF));
    EXPECT_LE(reader.heldCapacity(), MaxLineSize + 2);
  }
}

TEST(LineReader, CarriageReturnAtBufferBoundary) {
  constexpr size_t kBuf = LineReader::kBufferSize;
  // A first line of kBuf - 1 bytes with its "\n" puts the next line's start
  // one byte before a buffer boundary, so a line of n * kBuf bytes has its
  // "\r" as the last byte of a buffer fill and its "\n" in the next one.
  const std::string shift(kBuf - 2, 's');
  struct Case {
    const char* name;
    std::string input;
    std::vector<Got> want;
  };
  const Case cases[] = {
      {"crlf split, short line",
       std::string(kBuf - 1, 'x') + "\r\n[]\n",
       {{1, std::string(kBuf - 1, 'x'), false}, {2, "[]", false}}},
      {"cr split from other byte",
       std::string(kBuf - 1, 'x') + "\ry\n",
       {{1, std::string(kBuf - 1, 'x') + "\ry", false}}},
      {"cr split at end of input",
       std::string(kBuf - 1, 'x') + "\r",
       {{1, std::string(kBuf - 1, 'x') + "\r", false}}},
      {"crlf split, line of the limit",
       shift + "\n" + std::string(MaxLineSize, 'x') + "\r\n[]\n",
       {{1, shift, false},
        {2, std::string(MaxLineSize, 'x'), false},
        {3, "[]", false}}},
      // Starting at offset 0, the "\r" is again the last byte of a fill; it
      // counts once the next byte is not "\n", one byte over the limit.
      {"cr split, counted, one over the limit",
       std::string(MaxLineSize - 1, 'x') + "\ry\n[]\n",
       {{1, "", true}, {2, "[]", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringReader r(c.input);
    LineReader reader(r);
    EXPECT_EQ(readAll(reader), c.want);
  }
}

// Hands out `lines` one per read, then fails with `err` (sticky).
class ScriptedReader : public io::Reader {
 public:
  ScriptedReader(std::vector<std::string> lines, Error err)
      : lines_(std::move(lines)), err_(std::move(err)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    reads_++;
    if (next_ == lines_.size()) return Fail(err_);
    std::string& s = lines_[next_];
    size_t take = std::min(n, s.size());
    std::memcpy(buf, s.data(), take);
    s.erase(0, take);
    if (s.empty()) next_++;
    return take;
  }
  int reads() const { return reads_; }

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
  Error err_;
  int reads_ = 0;
};

TEST(LineReader, ReadFailureComesAfterTheCutLineAndStays) {
  ScriptedReader r({"[]\n", "partial"}, Error("read: input/output error"));
  LineReader reader(r);
  auto first = reader.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "[]");
  auto cut = reader.Next();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->lineNo, 2);
  EXPECT_EQ(cut->bytes, "partial");
  for (int i = 0; i < 2; i++) {
    auto failed = reader.Next();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "read: input/output error");
  }
  // The failure is remembered, not asked of the input again.
  EXPECT_EQ(r.reads(), 3);
}

TEST(LineReader, FailureWhileSkippingComesWithTheNextCall) {
  ScriptedReader r({std::string(MaxLineSize + 10, 'x')},
                   Error("read: connection reset"));
  LineReader reader(r);
  auto line = reader.Next();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->tooLong);
  EXPECT_EQ(line->lineNo, 1);
  auto failed = reader.Next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read: connection reset");
}

// Generates `size` bytes of 'x' and then `tail`, without ever holding them.
class GeneratingReader : public io::Reader {
 public:
  GeneratingReader(size_t size, std::string tail)
      : size_(size), tail_(std::move(tail)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < size_) {
      size_t take = std::min(n, size_ - pos_);
      std::memset(buf, 'x', take);
      pos_ += take;
      return take;
    }
    size_t at = pos_ - size_;
    if (at >= tail_.size()) return Fail(io::kEOF);
    size_t take = std::min(n, tail_.size() - at);
    std::memcpy(buf, tail_.data() + at, take);
    pos_ += take;
    return take;
  }
  size_t consumed() const { return pos_; }

 private:
  size_t size_;
  std::string tail_;
  size_t pos_ = 0;
};

TEST(LineReader, OverlongLineCostsNoMoreThanTheLimit) {
  constexpr size_t k100MiB = 100 * 1024 * 1024;
  GeneratingReader r(k100MiB, "\r\n[]\n");
  LineReader reader(r);
  auto line = reader.Next();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->tooLong);
  EXPECT_TRUE(line->bytes.empty());
  // What was collected before the line turned out too long, and nothing
  // after: the limit and its "\r\n", never the 100 MiB.
  EXPECT_LE(reader.heldCapacity(), MaxLineSize + 2);
  auto next = reader.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->lineNo, 2);
  EXPECT_EQ(next->bytes, "[]");
  EXPECT_FALSE(reader.Next());
  EXPECT_EQ(r.consumed(), k100MiB + 5);
}

}  // namespace
}  // namespace tavrik::pipeline
