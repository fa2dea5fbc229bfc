// UTF-8 inside the program, UTF-16 at the Windows API: the conversions, and
// the system's text for an error code. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace tavrik::win32 {

// UTF-8 to UTF-16. Bytes that are not UTF-8 become U+FFFD each.
std::wstring Widen(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's description of a Windows error code (GetLastError's kind),
// without the trailing period and line end, its first letter in lower case
// as our messages have it: "the handle is invalid". An unknown code reads
// "error N".
std::string ErrorText(unsigned long code);

}  // namespace tavrik::win32
