#include "base/io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrik::io {
namespace {

// Drains `r` with reads of at most `n` bytes, recording each read's size.
std::vector<size_t> ReadSizes(Reader& r, size_t n, std::string* got) {
  std::vector<size_t> sizes;
  std::string buf(n, '\0');
  for (;;) {
    Result<size_t> read = r.Read(buf.data(), n);
    if (!read) {
      EXPECT_TRUE(Is(read.error(), kEOF)) << read.error().message();
      EXPECT_EQ(read.error().message(), "EOF");
      return sizes;
    }
    sizes.push_back(*read);
    got->append(buf, 0, *read);
  }
}

TEST(StringReader, Chunking) {
  struct Case {
    const char* name;
    std::string data;
    size_t chunk;
    size_t buf;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"whole at once", "hello world", SIZE_MAX, 64, {11}},
      {"buffer limits", "hello world", SIZE_MAX, 4, {4, 4, 3}},
      {"chunk limits", "hello world", 3, 64, {3, 3, 3, 2}},
      {"smaller of chunk and buffer", "hello world", 5, 2, {2, 2, 2, 2, 2, 1}},
      {"one byte chunks", "abc", 1, 64, {1, 1, 1}},
      {"empty is EOF at once", "", 3, 64, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader r(c.data, c.chunk);
    std::string got;
    EXPECT_EQ(ReadSizes(r, c.buf, &got), c.want);
    EXPECT_EQ(got, c.data);
    // EOF stays EOF.
    char b;
    Result<size_t> again = r.Read(&b, 1);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(Is(again.error(), kEOF));
  }
}

TEST(StringWriter, CollectsInOrder) {
  StringWriter w;
  ASSERT_TRUE(w.Write("ab").has_value());
  ASSERT_TRUE(w.Write("").has_value());
  ASSERT_TRUE(w.Write(std::string_view("c\0d", 3)).has_value());
  EXPECT_EQ(w.str(), std::string("abc\0d", 5));
}

}  // namespace
}  // namespace tavrik::io
