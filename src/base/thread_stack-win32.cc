// A Windows thread's stack size is fixed when the program is linked: the
// build gives every program an 8 MiB stack reserve (-Wl,--stack), and every
// thread whose creator names no size, std::thread's among them, gets that
// reserve. Nothing can raise it at run time; this reports whether the
// program was linked with at least `bytes`.
#include <windows.h>

#include "base/task.h"

namespace tavrik {

bool SetThreadStackSize(size_t bytes) {
  auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  if (base == nullptr) return false;
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->OptionalHeader.SizeOfStackReserve >= bytes;
}

// The first thread has the same linked reserve as every other.
bool MainThreadStackAtLeast(size_t bytes) { return SetThreadStackSize(bytes); }

}  // namespace tavrik
