#include "base/startup.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstdio>

#include "base/wide-win32.h"

namespace tavrik {

// argv holds the arguments in the ANSI code page, where every character
// outside it is already lost: the wide command line has them all.
std::vector<std::string> ProgramArgs(int, char**) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return {};
  std::vector<std::string> args;
  for (int i = 1; i < n; i++) args.push_back(win32::Narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

void UseBinaryStandardStreams() {
  // A program started without some stream has no descriptor for it (a
  // negative one), which _setmode would treat as a fault.
  for (FILE* f : {stdin, stdout, stderr}) {
    if (int fd = _fileno(f); fd >= 0) (void)_setmode(fd, _O_BINARY);
  }
}

}  // namespace tavrik
