/*
 * Converts text in two passes, asking the API for the length first and then filling a string of
 * exactly that size; error messages are built on the narrowing conversion.
 */
#include "base/wide-win32.h"

#include <windows.h>

#include <algorithm>
#include <climits>

namespace tavrik::win32 {

std::wstring Widen(std::string_view utf8) {
  // The API treats an input length of zero as an error, so empty text returns before the call.
  if (utf8.empty()) return {};
  // The API counts in int; nothing we convert (arguments, names, paths,
  // values) comes near that, and a longer text is cut rather than wrapped.
  int in = static_cast<int>(std::min<size_t>(utf8.size(), INT_MAX / 2));
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // One UTF-16 unit can become three bytes of UTF-8, so a quarter of INT_MAX keeps the byte count
  // within int.
  int in = static_cast<int>(std::min<size_t>(utf16.size(), INT_MAX / 4));
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    // No English text on this system: its own language, then the number.
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text;
  if (n != 0) {
    text = Narrow(std::wstring_view(buf, n));
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text, and the caller has to
    // release it with LocalFree.
    LocalFree(buf);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  // Reached when both lookups failed, and also when the message held only characters stripped
  // above.
  if (text.empty()) return "error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace tavrik::win32
