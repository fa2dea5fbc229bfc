// What the entry point needs from the platform before anything else runs.
#pragma once

#include <string>
#include <vector>

namespace tavrik {

// The program's arguments after its name, in UTF-8. On POSIX systems they
// are argv's bytes as given; on Windows they come from the wide command line,
// split by the system's rules (CommandLineToArgvW), whatever the code page.
std::vector<std::string> ProgramArgs(int argc, char** argv);

// Puts the standard streams in binary mode where the platform has a text
// mode (Windows): whatever still writes through the C runtime then passes
// CR and 0x1A through unchanged, as raw handle I/O does.
void UseBinaryStandardStreams();

}  // namespace tavrik
