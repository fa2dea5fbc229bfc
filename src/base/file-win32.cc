#include "base/file.h"

#include <windows.h>

#include <cerrno>
#include <system_error>

#include "base/strings.h"
#include "base/wide-win32.h"

namespace tavrik {

namespace {

// The failures a user meets (a wrong path, a directory, a locked-down file)
// read as they do on POSIX systems; any other gets the system's own words.
std::string errnoMessage(int err) {
  std::string msg = std::generic_category().message(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return msg;
}

Error fileError(std::string_view op, std::string_view path, std::string_view reason) {
  return Error(StrCat(op, " ", path, ": ", reason));
}

DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

bool IsDirectory(const std::wstring& path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Whether a leading part of `path` names a file that is not a directory
// ("file/c.json"), which Windows reports as a missing path.
bool ThroughAFile(std::wstring path) {
  for (;;) {
    size_t slash = path.find_last_of(L"/\\");
    if (slash == std::wstring::npos || slash == 0) return false;
    path.resize(slash);
    DWORD a = Attributes(path);
    if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
}

Error openError(std::string_view path, const std::wstring& wpath, DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      if (ThroughAFile(wpath)) return fileError("open", path, errnoMessage(ENOTDIR));
      return fileError("open", path, errnoMessage(ENOENT));
    case ERROR_ACCESS_DENIED:
      // Opening a directory as a file is refused like this.
      if (IsDirectory(wpath)) return fileError("read", path, errnoMessage(EISDIR));
      return fileError("open", path, errnoMessage(EACCES));
    default:
      return fileError("open", path, win32::ErrorText(code));
  }
}

}  // namespace

Result<std::string> ReadWholeFile(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Fail(fileError("open", path, errnoMessage(EINVAL)));
  }
  if (path.empty()) return Fail(fileError("open", path, errnoMessage(ENOENT)));
  std::wstring wpath = win32::Widen(path);
  // Others may go on reading, writing, renaming or deleting the file while
  // we read it, as on POSIX systems.
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(openError(path, wpath, GetLastError()));
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};

  std::string text;
  if (LARGE_INTEGER size; GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size)) {
    text.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;  // a pipe's end
      return Fail(fileError("read", path, win32::ErrorText(err)));
    }
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

}  // namespace tavrik
