/*
 * Derives a length, the payload bits and a smallest allowed value from the lead byte, folds in six
 * bits per continuation byte and checks the range once at the end.
 */
#include "base/utf8.h"

namespace tavrik::utf8 {

char32_t Decode(std::string_view s, size_t* len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() < n) return kInvalid;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 has the right bit pattern but yields 0, which is
  // below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  *len = n;
  return cp;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace tavrik::utf8
