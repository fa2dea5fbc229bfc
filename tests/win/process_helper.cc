// A child for the Windows process tests: one small static program whose first
// argument picks what it does. Output is JSON text (strings as UTF-8, control
// characters as \u00XX) so the tests can compare it byte for byte.
//
//   echo          copy standard input to standard output until its end
//   args A...     the arguments after "args", as the system splits them
//   env           the environment block's entries, in their order
//   cwd           the current directory
//   self          this program's file name, without its directory
//   exit N        exit with code N
//   hang          never exit, whatever happens to standard input
//   spawn-hang    start "hang" as a grandchild that inherits our standard
//   spawn-exit    handles, print its process id, then hang or exit 0
//   handle H      "valid" when the handle value H is open in this process
//   stderr        write to standard error, then exit 0
//   console       how many processes share this one's console (0: none)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

namespace {

void Write(HANDLE h, std::string_view s) {
  while (!s.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr)) ExitProcess(90);
    s.remove_prefix(n);
  }
}

void Out(std::string_view s) { Write(GetStdHandle(STD_OUTPUT_HANDLE), s); }

std::string Utf8(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string Json(std::wstring_view w) {
  std::string out = "\"";
  for (char c : Utf8(w)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void Spawn(const wchar_t* self) {
  std::wstring line = L"\"" + std::wstring(self) + L"\" hang";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ExitProcess(91);
  }
  Out(std::to_string(pi.dwProcessId) + "\n");
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 99;
  std::wstring_view mode = argv[1];
  wchar_t self[MAX_PATH];
  DWORD self_size = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (self_size == 0 || self_size >= MAX_PATH) return 98;

  if (mode == L"echo") {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      Out(std::string_view(buf, n));
    }
    return 0;
  }
  if (mode == L"args") {
    std::string out = "[";
    for (int i = 2; i < argc; i++) out += (i > 2 ? "," : "") + Json(argv[i]);
    Out(out + "]");
    return 0;
  }
  if (mode == L"env") {
    wchar_t* block = GetEnvironmentStringsW();
    std::string out = "[";
    for (wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      out += (e != block ? "," : "") + Json(e);
    }
    FreeEnvironmentStringsW(block);
    Out(out + "]");
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t dir[4096];
    DWORD n = GetCurrentDirectoryW(4096, dir);
    Out(Json(std::wstring_view(dir, n)));
    return 0;
  }
  if (mode == L"self") {
    std::wstring_view path(self, self_size);
    Out(Json(path.substr(path.find_last_of(L"\\/") + 1)));
    return 0;
  }
  if (mode == L"exit" && argc == 3)
    ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)));
  if (mode == L"hang") {
    for (;;) Sleep(INFINITE);
  }
  if (mode == L"spawn-hang" || mode == L"spawn-exit") {
    Spawn(self);
    if (mode == L"spawn-exit") return 0;
    for (;;) Sleep(INFINITE);
  }
  if (mode == L"handle" && argc == 3) {
    auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    DWORD flags = 0;
    Out(GetHandleInformation(h, &flags) ? "valid" : "invalid");
    return 0;
  }
  if (mode == L"console") {
    DWORD list[16];
    Out(std::to_string(GetConsoleProcessList(list, 16)));
    return 0;
  }
  if (mode == L"stderr") {
    Write(GetStdHandle(STD_ERROR_HANDLE), "noise on standard error\n");
    return 0;
  }
  return 97;
}
