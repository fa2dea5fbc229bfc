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

}  // namespace
}  // namespace tavrik
