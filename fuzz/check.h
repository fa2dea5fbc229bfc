// What the fuzz targets share: a check that stops the run with a message
// libFuzzer reports as a crash, and the invariants of written JSON.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

namespace tavrik::fuzz {

// Aborts, so that libFuzzer keeps the input that broke the invariant.
[[noreturn]] inline void Broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Broken(what, detail);
}

inline bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (utf8::Decode(s.substr(i), &len) == utf8::kInvalid) return false;
    i += len;
  }
  return true;
}

// Whether `text` keeps the writing rules that hold for every byte the
// program writes as JSON: valid UTF-8, no raw control character, no raw
// "<", ">", "&", U+2028 or U+2029.
inline bool WrittenByTheRules(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t c = utf8::Decode(text.substr(i), &len);
    if (c == utf8::kInvalid || c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 ||
        c == 0x2029) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace tavrik::fuzz
