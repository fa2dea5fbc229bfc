#include "base/quote.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace tavrik {

namespace {

struct CodePointRange {
  char32_t lo, hi;
};

// Made from the Unicode character database by scripts/gen_printable.py.
constexpr CodePointRange kPrintable[] = {
#include "base/printable_table.inc"
};

// Printable: a letter, mark, number, punctuation or symbol by its Unicode
// general category, or the ASCII space. Controls, format characters, other
// separators, private use and unassigned code points are not.
bool IsPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  auto after = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                                [](char32_t v, const CodePointRange& r) { return v < r.lo; });
  return after != std::begin(kPrintable) && c <= std::prev(after)->hi;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; i--) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = utf8::Decode(s.substr(i), &len);
    if (c == utf8::kInvalid) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (IsPrintable(c)) {
          out.append(s.substr(i, len));
        } else if (c < 0x80) {
          out.append("\\x");
          AppendHex(out, c, 2);
        } else if (c < 0x10000) {
          out.append("\\u");
          AppendHex(out, c, 4);
        } else {
          out.append("\\U");
          AppendHex(out, c, 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace tavrik
