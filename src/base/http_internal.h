// Helpers shared by the files of the HTTP client; not part of its interface.
#pragma once

#include <string_view>

namespace tavrik::http::internal {

bool EqualFoldASCII(std::string_view a, std::string_view b);
// A byte of an RFC 9110 token (header names, methods).
bool IsTokenChar(char c);
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

}  // namespace tavrik::http::internal
