// The process's exit statuses.
#pragma once

namespace tavrik::cli {

// The run went through.
inline constexpr int ExitOK = 0;
// The run went through but failed as a whole (a bad input line, an input or
// output failure, an interrupt, no tool listed).
inline constexpr int ExitInternal = 1;
// A usage or configuration error, reported before any server is contacted.
inline constexpr int ExitStartup = 2;

}  // namespace tavrik::cli
