#include "base/io.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/wide-win32.h"

namespace tavrik::io {

namespace {

// A closed pipe reads as it does on POSIX systems ("Broken pipe"); anything
// else gets the system's own words.
Error SystemError(std::string_view op, DWORD code) {
  std::string_view text;
  switch (code) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:  // "the pipe is being closed"
      text = std::strerror(EPIPE);
      break;
    default:
      return Error(std::string(op) + ": " + win32::ErrorText(code));
  }
  return Error(std::string(op) + ": " + std::string(text));
}

// The most one call moves: the API counts in DWORD.
constexpr size_t kMaxTransfer = 1 << 30;

bool IsConsole(HANDLE h) {
  DWORD mode;
  return GetConsoleMode(h, &mode) != 0;
}

}  // namespace

NativeHandle StandardInput() { return GetStdHandle(STD_INPUT_HANDLE); }
NativeHandle StandardOutput() { return GetStdHandle(STD_OUTPUT_HANDLE); }
NativeHandle StandardError() { return GetStdHandle(STD_ERROR_HANDLE); }

// ReadFile and WriteFile move bytes as they are: the C runtime's text mode
// (CR LF folding, an end at 0x1A) never sees them. The handle must not have
// been opened for overlapped I/O.
Result<size_t> FdReader::Read(char* buf, size_t n) {
  DWORD got = 0;
  if (!ReadFile(fd_, buf, static_cast<DWORD>(std::min(n, kMaxTransfer)), &got, nullptr)) {
    DWORD err = GetLastError();
    // The writer closed its end of the pipe: the orderly end of the stream.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return Fail(kEOF);
    return Fail(SystemError("read", err));
  }
  if (got == 0) return Fail(kEOF);
  return static_cast<size_t>(got);
}

Status FdWriter::Write(std::string_view data) {
  // A console shows text, not bytes: it gets our UTF-8 as UTF-16, whatever
  // its code page. Callers write whole lines, so no character is split
  // between two writes. (Input from a console arrives in its code page, as
  // ReadFile gives it: callers pipe their input.)
  if (!data.empty() && IsConsole(fd_)) {
    std::wstring text = win32::Widen(data);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      DWORD put = 0;
      DWORD want = static_cast<DWORD>(std::min(rest.size(), size_t{1} << 15));
      if (!WriteConsoleW(fd_, rest.data(), want, &put, nullptr)) {
        return Fail(SystemError("write", GetLastError()));
      }
      rest.remove_prefix(put);
    }
    return {};
  }
  while (!data.empty()) {
    DWORD put = 0;
    if (!WriteFile(fd_, data.data(), static_cast<DWORD>(std::min(data.size(), kMaxTransfer)),
                   &put, nullptr)) {
      return Fail(SystemError("write", GetLastError()));
    }
    data.remove_prefix(put);
  }
  return {};
}

}  // namespace tavrik::io
