// Splitting a byte stream (a stdio server's standard output) into JSON
// values, one message each.
//
// White space between values is skipped, and a value may span lines. Right
// after a value, the next byte, if it has already been received, must end
// the line ("\n" or "\r"): two messages on one line are a framing fault.
// Only the value's boundaries are found here; its syntax is checked by the
// one parse the session makes of it.
//
// The scan resumes where it stopped, so a value that arrives in many pieces
// is scanned once, and a large value is handed over without a copy.
//
// Not thread-safe: one reader owns it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace tavrik::mcp {

class ValueStream {
 public:
  // Room for at least `n` more bytes at the end of the buffer: write into it,
  // then Commit how many were written.
  std::span<char> Prepare(size_t n);
  void Commit(size_t n);

  // The next complete value, nullopt when more bytes are needed, or a
  // framing fault: "invalid trailing data at the end of stream", or
  // "invalid character 'x' looking for beginning of value", or "server
  // message exceeds 64 MiB" for a value longer than kMaxMessageSize.
  Result<std::optional<std::string>> Next();
  // At the end of the input: a last value that only the end could finish (a
  // bare number), nullopt when nothing is pending, or "unexpected EOF" in
  // the middle of a value.
  Result<std::optional<std::string>> Finish();

 private:
  enum class State { kBetween, kContainer, kString, kScalar };

  std::string TakeValue(size_t end);
  // Within a value that the bytes so far do not finish: nullopt, or the
  // failure of a value longer than a message may be.
  Result<std::optional<std::string>> MoreNeeded();

  std::string buf_;  // bytes [begin_, end_) are unconsumed
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scan_ = 0;         // where the scan resumes
  size_t value_begin_ = 0;  // of the value being scanned
  State state_ = State::kBetween;
  size_t depth_ = 0;        // open brackets, in a container
  bool in_string_ = false;  // inside a string within a container
  bool escape_ = false;     // the last byte was a backslash inside a string
};

}  // namespace tavrik::mcp
