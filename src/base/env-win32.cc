#include "base/env.h"

#include <windows.h>

#include "base/wide-win32.h"

namespace tavrik {

// The system compares names without regard to case. Its block also holds
// per-drive entries named "=C:" and the like, which are no variables here.
std::optional<std::string> LookupProcessEnv(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::wstring wname = win32::Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(),
                                      static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "not set" and "set to the empty text".
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::Narrow(value);
    }
    value.resize(n);  // the size needed, with its terminator
  }
}

}  // namespace tavrik
