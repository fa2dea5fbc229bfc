// Building texts from pieces without printf: StrCat("call ", 3, ": ", msg).
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace tavrik {

namespace strings_internal {

inline void Append(std::string& out, std::string_view s) { out.append(s); }
// Literals need this exact match: they convert equally well to string_view and std::string, which
// would be ambiguous. `s` must not be null.
inline void Append(std::string& out, const char* s) { out.append(s); }
inline void Append(std::string& out, const std::string& s) { out.append(s); }
inline void Append(std::string& out, char c) { out.push_back(c); }
template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void Append(std::string& out, I v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room and `ec` needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace strings_internal

// Pieces are appended left to right; none gives an empty string.
template <typename... Parts>
std::string StrCat(const Parts&... parts) {
  std::string out;
  (strings_internal::Append(out, parts), ...);
  return out;
}

}  // namespace tavrik
