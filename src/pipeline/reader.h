// The line reader of call mode: input lines under a size limit, read through
// one small buffer so that an overlong line costs no more memory than the
// limit.
//
// Not thread-safe: owned by the reading loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/loop.h"

namespace tavrik::pipeline {

// The longest accepted input line, its line ending not counted.
inline constexpr size_t MaxLineSize = 16 * 1024 * 1024;

class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Reads `r` (not owned; must outlive the reader). With `loop`, the loop
  // runs before each read of more input, and while that read would wait.
  explicit LineReader(io::Reader& r, Loop* loop = nullptr) : r_(r), loop_(loop) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  struct Line {
    int64_t lineNo = 0;
    // The line without its "\n" or "\r\n"; valid until the next call to
    // Next(). Empty when tooLong.
    std::string_view bytes;
    bool tooLong = false;
  };

  // The next non-empty line, numbered from 1; empty lines are skipped and not
  // numbered. A line longer than MaxLineSize is numbered and reported tooLong
  // with no bytes, and its rest is skipped. Fails with io::kEOF at the end of
  // input or with the read's error; a line cut short by either is handed out
  // first, and the failure comes with the next call (and every later one).
  // Before it reads more input, which may wait, it runs what the calling
  // thread has deferred (base/defer.h).
  Result<Line> Next();

  // The bytes held for collecting lines that span reads; never much more
  // than MaxLineSize, whatever the input.
  size_t heldCapacity() const { return line_.capacity(); }

 private:
  // One line's bytes with their line ending, or tooLong, and the failure that
  // ended the line early, if any.
  struct RawLine {
    std::string_view bytes;
    bool tooLong = false;
    std::optional<Error> err;
  };
  RawLine readOneLine();
  // Refills the buffer once it has been consumed; false once the input has
  // failed or ended (err_ says which).
  bool fill();
  void collect(std::string_view piece);
  std::string_view collected() const { return {line_.data(), line_.size()}; }

  io::Reader& r_;
  Loop* const loop_;
  char buf_[kBufferSize];
  size_t start_ = 0;  // Unconsumed bytes are buf_[start_, end_).
  size_t end_ = 0;
  std::optional<Error> err_;  // Sticky: the input's first failure.
  // A line that spans reads, collected. A vector, because its reserve() is
  // exact where a string's may double.
  std::vector<char> line_;
  int64_t lineNo_ = 0;
};

}  // namespace tavrik::pipeline
