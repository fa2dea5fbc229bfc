/*
 * Checks the string streams in memory and the descriptor streams over a real pipe. ReadSizes
 * drains a reader to its end, so a test can compare both the size of each read and the joined
 * bytes. Pipe owns both ends and lets a test close one early, which is how the end of a stream and
 * a broken pipe come about.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <string>
#include <thread>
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
  // The chunk caps each read by itself and leaves nothing over for the next: with chunk 5 and
  // buffer 2, eleven bytes come as five reads of 2 and one of 1, not as 2, 2, 1.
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
  // The explicit length keeps the zero byte, which a plain literal would end at; 2 + 0 + 3 bytes
  // make the 5 compared below.
  ASSERT_TRUE(w.Write(std::string_view("c\0d", 3)).has_value());
  EXPECT_EQ(w.str(), std::string("abc\0d", 5));
}

// A pipe's two ends, closed at the end of the test unless closed before.
class Pipe {
 public:
  Pipe() {
#ifdef _WIN32
    HANDLE r, w;
    ok_ = CreatePipe(&r, &w, nullptr, 0) != 0;
    read_ = r;
    write_ = w;
#else
    // A write to a pipe without a reader must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ok_ = ::pipe(fds) == 0;
    read_ = fds[0];
    write_ = fds[1];
#endif
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  bool ok() const { return ok_; }
  NativeHandle read_end() const { return read_; }
  NativeHandle write_end() const { return write_; }
  void CloseRead() { Close(read_, read_open_); }
  void CloseWrite() { Close(write_, write_open_); }

 private:
  void Close(NativeHandle h, bool& open) {
    // After a failed creation the ends hold nothing to close. The flag makes a second close do
    // nothing, since the number may by then belong to another descriptor.
    if (!ok_ || !open) return;
    open = false;
#ifdef _WIN32
    CloseHandle(h);
#else
    ::close(h);
#endif
  }
  bool ok_ = false;
  bool read_open_ = true;
  bool write_open_ = true;
  NativeHandle read_{};
  NativeHandle write_{};
};

TEST(FdReaderWriter, PipeCarriesBytesAsTheyAre) {
  std::string big;
  for (int i = 0; big.size() < 1 << 20; i++) big += std::to_string(i) + "\r\n";
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      // A text mode would fold CR LF and end the stream at 0x1A.
      {"line ends and control bytes", std::string("a\r\nb\rc\n\x1a" "d\0e\xff\xfe", 13)},
      {"more than a pipe holds", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    ASSERT_TRUE(p.ok());
    Status written;
    // The big case fills the pipe and blocks the writer until this thread reads, so writing and
    // reading on one thread would hang.
    std::thread writer([&] {
      FdWriter w(p.write_end());
      written = w.Write(c.data);
      // ReadSizes returns only at the end of the stream, which comes once the write end is closed.
      p.CloseWrite();
    });
    FdReader r(p.read_end());
    std::string got;
    std::vector<size_t> sizes = ReadSizes(r, 4096, &got);
    // The join orders the thread's store to `written` before the check below.
    writer.join();
    EXPECT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(got.size(), c.data.size());
    EXPECT_TRUE(got == c.data);
  }
}

TEST(FdReaderWriter, ClosedPeer) {
  {
    SCOPED_TRACE("reading after the writer closed: EOF");
    Pipe p;
    ASSERT_TRUE(p.ok());
    p.CloseWrite();
    FdReader r(p.read_end());
    char b;
    Result<size_t> got = r.Read(&b, 1);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), kEOF)) << got.error().message();
  }
  {
    SCOPED_TRACE("writing after the reader closed: broken pipe");
    Pipe p;
    ASSERT_TRUE(p.ok());
    p.CloseRead();
    FdWriter w(p.write_end());
    Status put = w.Write("x");
    ASSERT_FALSE(put.has_value());
    // Both platforms give this text: the Windows writer maps its closed-pipe codes to the message
    // for EPIPE.
    EXPECT_EQ(put.error().message(), "write: Broken pipe");
  }
}

}  // namespace
}  // namespace tavrik::io
