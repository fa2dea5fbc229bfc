/*
 * Compares Quote's result with exact expected text in two tables. The first feeds it raw strings,
 * including bytes that are not valid UTF-8; the second feeds it single code points, encoded by U8,
 * to probe the edges of the printable ranges. The expected texts are mostly raw literals, so their
 * backslashes are characters of the output.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrik {
namespace {

TEST(Quote, GoQuotedForm) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "openai", R"("openai")"},
      {"quotation mark", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash", R"(C:\dir)", R"("C:\\dir")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"other control", "\x1b[0m", R"("\x1b[0m")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"invalid byte", "a\xff" "b", R"("a\xffb")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate half", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "a\xc2\xa0z", R"("a\u00a0z")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use plane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"printable non-ASCII kept", "caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5",
       "\"caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\""},
      {"astral printable kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// The UTF-8 form of one code point.
std::string U8(char32_t c) {
  std::string s;
  // Each continuation byte carries six bits, the lead byte the rest: U+0378 gives CD B8. Nothing
  // is checked, so a surrogate would come out as bytes that Quote treats as invalid; the table
  // below holds none.
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Four bytes hold 3+6+6+6 bits: U+E0020 gives F3 A0 80 A0.
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Printable means a letter, mark, number, punctuation or symbol, or the ASCII
// space: format characters, separators, private use and unassigned code
// points are escaped, at the edges of their ranges as well.
TEST(Quote, EscapesEveryCodePointThatIsNotPrintable) {
  struct Case {
    const char* name;
    char32_t c;
    const char* escaped;  // nullptr: written as it is
  };
  // Neighbours with opposite results catch a range that is off by one: U+0605 is escaped and
  // U+0606 is kept. U+10FFFF tests the search at the top of the code space. The Unicode database
  // lists large blocks such as Hangul syllables only by their first and last entries, so the last
  // member of such a block shows that the table covers it to its end.
  const Case cases[] = {
      {"Arabic letter mark (Cf)", 0x061C, R"("\u061c")"},
      {"Mongolian vowel separator (Cf)", 0x180E, R"("\u180e")"},
      {"Arabic number sign (Cf)", 0x0600, R"("\u0600")"},
      {"Arabic number mark above (Cf)", 0x0605, R"("\u0605")"},
      {"Arabic-Indic cube root (Sm), after them", 0x0606, nullptr},
      {"Arabic comma (Po), before the letter mark", 0x060C, nullptr},
      {"tag space (Cf)", 0xE0020, R"("\U000e0020")"},
      {"cancel tag (Cf)", 0xE007F, R"("\U000e007f")"},
      {"variation selector 17 (Mn)", 0xE0100, nullptr},
      {"unassigned in Greek", 0x0378, R"("\u0378")"},
      {"unassigned after Greek", 0x0380, R"("\u0380")"},
      {"unassigned plane 3", 0x32400, R"("\U00032400")"},
      {"unassigned plane 14", 0xE0000, R"("\U000e0000")"},
      {"noncharacter U+FDD0", 0xFDD0, R"("\ufdd0")"},
      {"noncharacter U+FFFF", 0xFFFF, R"("\uffff")"},
      {"last code point", 0x10FFFF, R"("\U0010ffff")"},
      {"private use (Co)", 0xE000, R"("\ue000")"},
      {"ideographic space (Zs)", 0x3000, R"("\u3000")"},
      {"paragraph separator (Zp)", 0x2029, R"("\u2029")"},
      {"interlinear annotation anchor (Cf)", 0xFFF9, R"("\ufff9")"},
      {"replacement character (So)", 0xFFFD, nullptr},
      {"combining grave (Mn)", 0x0300, nullptr},
      {"Devanagari sign visarga (Mc)", 0x0903, nullptr},
      {"last Hangul syllable, in a block given by its ends", 0xD7A3, nullptr},
      {"first CJK extension B ideograph", 0x20000, nullptr},
      {"last CJK extension H ideograph", 0x323AF, nullptr},
      {"musical symbol G clef (So)", 0x1D11E, nullptr},
      {"Roman numeral one (Nl)", 0x2160, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without an escape, the expected text is the encoded input between quotation marks: U+0300
    // gives the bytes CC 80 inside quotes.
    std::string want = c.escaped != nullptr ? c.escaped : "\"" + U8(c.c) + "\"";
    EXPECT_EQ(Quote(U8(c.c)), want);
  }
}

}  // namespace
}  // namespace tavrik
