// UTF-8 decoding shared by the quoting and JSON writing rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrik::utf8 {

// Decodes the sequence at the start of `s` (not empty). On success returns the
// code point and sets *len to its length in bytes; for an invalid or truncated
// sequence, a surrogate or an overlong form returns kInvalid with *len = 1.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
char32_t Decode(std::string_view s, size_t* len);

// Whether the white space rule of Unicode (Go's unicode.IsSpace) holds.
bool IsSpace(char32_t c);

}  // namespace tavrik::utf8
