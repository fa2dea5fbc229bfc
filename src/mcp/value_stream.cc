#include "mcp/value_stream.h"

#include <algorithm>
#include <cstring>

#include "base/quote.h"
#include "base/strings.h"
#include "mcp/transport.h"

namespace tavrik::mcp {

namespace {

// Values at least this large are handed over by moving the buffer itself.
constexpr size_t kHandOverSize = 1 << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that may continue a number or a literal (true, false, null).
bool IsScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '+' || c == '.';
}

bool StartsScalar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == 't' || c == 'f' || c == 'n';
}

// The byte as a message shows it: 'x' when printable, else quoted.
std::string DescribeByte(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return StrCat("'", c, "'");
  return Quote(std::string_view(&c, 1));
}

// Finds the end of a string's body from `p`: the position of the closing
// quote, or `end`. `escape` carries a pending backslash across calls.
const char* ScanString(const char* p, const char* end, bool* escape) {
  if (*escape && p < end) {
    *escape = false;
    p++;
  }
  const char* quote = nullptr;  // the next quote at or after p, or end
  while (p < end) {
    if (quote == nullptr || quote < p) {
      quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      if (quote == nullptr) quote = end;
    }
    const char* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(quote - p)));
    if (bs == nullptr) return quote;
    // Skip the escaped byte, which may be a quote.
    if (bs + 1 >= end) {
      *escape = true;
      return end;
    }
    p = bs + 2;
  }
  return end;
}

}  // namespace

std::span<char> ValueStream::Prepare(size_t n) {
  if (buf_.size() - end_ < n) {
    if (begin_ > 0) {
      // Drop what was consumed before growing.
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scan_ -= begin_;
      value_begin_ = value_begin_ >= begin_ ? value_begin_ - begin_ : 0;
      begin_ = 0;
    }
    if (buf_.size() - end_ < n) buf_.resize(std::max(buf_.size() * 2, end_ + n));
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void ValueStream::Commit(size_t n) { end_ += n; }

std::string ValueStream::TakeValue(size_t end) {
  size_t len = end - value_begin_;
  std::string value;
  if (len >= kHandOverSize && end_ - end <= len) {
    std::string rest(buf_.data() + end, end_ - end);
    value = std::move(buf_);
    value.resize(end);
    value.erase(0, value_begin_);
    buf_ = std::move(rest);
    begin_ = 0;
    end_ = buf_.size();
  } else {
    value.assign(buf_.data() + value_begin_, len);
    begin_ = end;
  }
  scan_ = begin_;
  state_ = State::kBetween;
  if (begin_ == end_) begin_ = end_ = scan_ = 0;
  return value;
}

Result<std::optional<std::string>> ValueStream::MoreNeeded() {
  scan_ = end_;
  // A value that never ends would otherwise grow the buffer until the
  // system stops the process.
  if (end_ - value_begin_ > kMaxMessageSize) return Fail(MessageTooLarge());
  return std::nullopt;
}

Result<std::optional<std::string>> ValueStream::Next() {
  const char* data = buf_.data();
  const char* end = data + end_;
  const char* p = data + scan_;
  for (;;) {
    switch (state_) {
      case State::kBetween: {
        while (p < end && IsSpace(*p)) p++;
        begin_ = scan_ = static_cast<size_t>(p - data);
        if (p == end) {
          begin_ = end_ = scan_ = 0;
          return std::nullopt;
        }
        value_begin_ = scan_;
        char c = *p++;
        if (c == '{' || c == '[') {
          state_ = State::kContainer;
          depth_ = 1;
          in_string_ = false;
          escape_ = false;
        } else if (c == '"') {
          state_ = State::kString;
          escape_ = false;
        } else if (StartsScalar(c)) {
          state_ = State::kScalar;
        } else {
          return Fail(
              StrCat("invalid character ", DescribeByte(c), " looking for beginning of value"));
        }
        break;
      }
      case State::kString: {
        p = ScanString(p, end, &escape_);
        if (p == end) return MoreNeeded();
        p++;  // the closing quote
        goto complete;
      }
      case State::kScalar: {
        while (p < end && IsScalarByte(*p)) p++;
        if (p == end) return MoreNeeded();
        goto complete;
      }
      case State::kContainer: {
        while (p < end) {
          if (in_string_) {
            p = ScanString(p, end, &escape_);
            if (p == end) break;
            in_string_ = false;
            p++;
            continue;
          }
          char c = *p++;
          if (c == '"') {
            in_string_ = true;
          } else if (c == '{' || c == '[') {
            depth_++;
          } else if (c == '}' || c == ']') {
            if (--depth_ == 0) goto complete;
          }
        }
        return MoreNeeded();
      }
    }
  }
complete:
  size_t value_end = static_cast<size_t>(p - data);
  // What follows the value on the same line is another value or garbage.
  if (value_end < end_ && buf_[value_end] != '\n' && buf_[value_end] != '\r') {
    return Fail("invalid trailing data at the end of stream");
  }
  return TakeValue(value_end);
}

Result<std::optional<std::string>> ValueStream::Finish() {
  auto next = Next();
  if (!next || *next) return next;
  switch (state_) {
    case State::kBetween:
      return std::nullopt;
    case State::kScalar:
      return TakeValue(end_);
    case State::kString:
    case State::kContainer:
      break;
  }
  return Fail("unexpected EOF");
}

}  // namespace tavrik::mcp
