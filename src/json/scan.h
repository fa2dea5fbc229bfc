// One-pass reading of the few shapes that call mode meets most (a call
// line, a text-only tool result), straight into their records, with no
// document in between.
//
// Deliberately partial: it reads only what it can read exactly as the full
// reader (json.h) would, and fails on anything else (other characters than
// ASCII, \u escapes, numbers other than small non-negative integers, names
// with escapes), so that its caller falls back to the full reader and
// nothing the user sees depends on which reader ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrik::json {

// A cursor over a JSON text. Every read skips the white space before its
// token and fails (false) on anything it does not take, leaving the text to
// the full reader.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Eat(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    p_++;
    return true;
  }

  // A member name: plain ASCII without escapes, the only names taken.
  bool Name(std::string_view* name) {
    if (!Eat('"')) return false;
    const char* start = p_;
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *name = std::string_view(start, static_cast<size_t>(p_ - start));
        p_++;
        return Eat(':');
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      p_++;
    }
    return false;
  }

  // A string of ASCII characters; of the escapes only the short ones.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    const char* start = p_;
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out->assign(start, p_);
        p_++;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      p_++;
    }
    out->assign(start, p_);
    while (p_ != end_) {
      // The run up to the next quote or escape, appended at once.
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\') {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x80) return false;
        p_++;
      }
      out->append(run, p_);
      if (p_ == end_) return false;
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        default: return false;  // \u and anything invalid
      }
    }
    return false;
  }

  // A non-negative integer of at most 18 digits, without a fraction or an
  // exponent.
  bool Integer(int64_t* out) {
    SkipSpace();
    const char* start = p_;
    int64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9' && p_ - start < 18) {
      v = v * 10 + (*p_ - '0');
      p_++;
    }
    size_t digits = static_cast<size_t>(p_ - start);
    if (digits == 0 || (digits > 1 && *start == '0')) return false;
    if (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
      return false;
    }
    *out = v;
    return true;
  }

  bool Bool(bool* out) {
    SkipSpace();
    std::string_view rest(p_, static_cast<size_t>(end_ - p_));
    if (rest.starts_with("true")) {
      *out = true;
      p_ += 4;
    } else if (rest.starts_with("false")) {
      *out = false;
      p_ += 5;
    } else {
      return false;
    }
    return p_ == end_ || !IsWordChar(*p_);
  }

  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  // Steps over one value, containers at most `depth` deep: objects and
  // arrays (empty ones too), strings as String takes them, numbers, true,
  // false and null.
  bool SkipValue(int depth) {
    SkipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (depth == 0) return false;
        p_++;
        if (Eat('}')) return true;
        do {
          if (!SkipString() || !Eat(':') || !SkipValue(depth - 1)) return false;
        } while (Eat(','));
        return Eat('}');
      }
      case '[': {
        if (depth == 0) return false;
        p_++;
        if (Eat(']')) return true;
        do {
          if (!SkipValue(depth - 1)) return false;
        } while (Eat(','));
        return Eat(']');
      }
      case '"':
        return SkipString();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return SkipNumber();
    }
  }

 private:
  bool SkipString() {
    if (!Eat('"')) return false;
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') continue;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        default:
          return false;  // \u and anything invalid
      }
    }
    return false;
  }

  // A number as JSON writes it, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?,
  // with at most 18 digits in each part and 4 in the exponent: the full
  // parser has limits of its own (an exponent beyond what it counts is an
  // "exponent overflow"), and anything near them is left to it.
  bool SkipNumber() {
    auto digits = [&](ptrdiff_t most = 18) {
      const char* start = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') p_++;
      return p_ != start && p_ - start <= most;
    };
    if (p_ != end_ && *p_ == '-') p_++;
    if (p_ != end_ && *p_ == '0') {
      p_++;
    } else if (!digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      p_++;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      p_++;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) p_++;
      if (!digits(4)) return false;
    }
    return p_ == end_ || !IsWordChar(*p_);
  }

  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return p_ == end_ || !IsWordChar(*p_);
  }

  static bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
  }

  const char* p_;
  const char* end_;
};

// The members of an object, in order: `member` reads the value of the
// member it is given the name of, or refuses it (false) when it does not
// take that name or has taken it already. An empty object is not taken.
template <typename Member>
inline bool Members(Scanner& s, Member member) {
  if (!s.Eat('{')) return false;
  std::string_view name;
  do {
    if (!s.Name(&name) || !member(name)) return false;
  } while (s.Eat(','));
  return s.Eat('}');
}

}  // namespace tavrik::json
