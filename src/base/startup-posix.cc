#include "base/startup.h"

namespace tavrik {

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void UseBinaryStandardStreams() {}  // POSIX streams have no text mode

}  // namespace tavrik
