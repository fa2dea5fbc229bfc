#include "pipeline/reader.h"

#include <algorithm>

#include "base/defer.h"

namespace tavrik::pipeline {

bool LineReader::fill() {
  if (err_) return false;
  // The read may wait for input: what the lines so far have held back (the
  // requests they made, the wake-ups of the threads that take their
  // results) goes first.
  if (loop_ != nullptr) loop_->Poll();
  FlushDeferred();
  start_ = end_ = 0;
  auto n = loop_ != nullptr && r_.fd() != io::kNoHandle ? loop_->ReadInput(r_.fd(), buf_, kBufferSize)
                                             : r_.Read(buf_, kBufferSize);
  if (!n) {
    err_ = n.error();
    return false;
  }
  end_ = *n;
  return true;
}

void LineReader::collect(std::string_view piece) {
  // Grow by hand: doubling alone would reserve up to twice the limit for a
  // line just below it. The caller has checked that the line stays within
  // MaxLineSize plus its "\r\n".
  size_t need = line_.size() + piece.size();
  if (need > line_.capacity()) {
    line_.reserve(
        std::min(std::max(need, 2 * line_.capacity()), MaxLineSize + 2));
  }
  line_.insert(line_.end(), piece.begin(), piece.end());
}

LineReader::RawLine LineReader::readOneLine() {
  line_.clear();
  bool tooLong = false;
  for (;;) {
    if (start_ == end_ && !fill()) {
      // Ended by the input, not by a line feed: every byte counts, a final
      // carriage return included.
      if (line_.size() > MaxLineSize) {
        tooLong = true;
        line_.clear();
      }
      return {collected(), tooLong, err_};
    }
    std::string_view avail(buf_ + start_, end_ - start_);
    size_t nl = avail.find('\n');
    bool ended = nl != std::string_view::npos;
    std::string_view piece = ended ? avail.substr(0, nl + 1) : avail;
    start_ += piece.size();
    if (tooLong) {
      if (ended) return {{}, true, std::nullopt};
      continue;
    }
    if (ended && line_.empty()) {
      // The whole line lies in the buffer (it is shorter than the buffer, so
      // within the limit): hand it out from there, no copy.
      return {piece, false, std::nullopt};
    }
    // The line's length so far, without its line feed and without a carriage
    // return that may yet turn out to be part of a "\r\n" ending.
    size_t counted = line_.size() + piece.size();
    char lastCounted = piece.back();
    if (ended) {
      counted--;
      lastCounted = piece.size() >= 2 ? piece[piece.size() - 2] : line_.back();
    }
    if (lastCounted == '\r') counted--;
    if (counted > MaxLineSize) {
      tooLong = true;
      line_.clear();
      if (ended) return {{}, true, std::nullopt};
      continue;
    }
    collect(piece);
    if (ended) return {collected(), false, std::nullopt};
  }
}

namespace {

// Drops one "\n" and then one "\r" before it; nothing else is trimmed.
std::string_view stripLineEnding(std::string_view bytes) {
  if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
  }
  return bytes;
}

}  // namespace

Result<LineReader::Line> LineReader::Next() {
  for (;;) {
    RawLine raw = readOneLine();
    // A failure met while skipping an overlong line comes with the next call.
    if (raw.tooLong) return Line{++lineNo_, {}, true};
    std::string_view bytes = stripLineEnding(raw.bytes);
    if (!bytes.empty()) return Line{++lineNo_, bytes, false};
    if (raw.err) return Fail(*raw.err);
  }
}

}  // namespace tavrik::pipeline
