// The run's diagnostic log and its one registry of secrets.
//
// Every diagnostic line goes through a Logger, which masks each registered
// secret as "***REDACTED***" (longest secrets first, so a secret that
// contains another is masked whole) and writes the line and one newline in a
// single write. Redact() offers the same masking for texts bound elsewhere.
//
// Thread-safe: its lock serialises masking, writing and registration, and
// while holding it the Logger calls nothing but its writer, so it is always
// the innermost lock.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/io.h"

namespace tavrik::logging {

inline constexpr std::string_view kMask = "***REDACTED***";

// Receives one whole line per call, newline included. Errors are ignored.
using WriteFunc = std::function<void(std::string_view)>;

class Logger {
 public:
  // Writes to `w`, or to the process's standard error when `w` is empty.
  Logger(WriteFunc w, bool verbose);

  // One diagnostic line: `msg` masked, plus "\n". Messages carry no prefix;
  // callers format them (StrCat, Quote) before the call.
  void Errorf(std::string_view msg);
  void Warn(std::string_view msg);
  // Written only with --verbose.
  void Info(std::string_view msg);

  // Adds a secret; the empty text is ignored. Its spelling inside a quoted
  // value (Quote) is masked as well.
  void RegisterSecret(std::string_view secret);
  // `text` with every registered secret masked.
  std::string Redact(std::string_view text) const;

  bool verbose() const { return verbose_; }

 private:
  void Write(std::string_view msg);
  std::string RedactLocked(std::string_view text) const;

  struct LongestFirst {
    bool operator()(const std::string& a, const std::string& b) const {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
  };

  mutable std::mutex mu_;
  WriteFunc w_;
  const bool verbose_;
  std::set<std::string, LongestFirst> secrets_;  // Guarded by mu_.
};

// A WriteFunc over a file descriptor (a handle on Windows), writing each line
// with one write call (retried only for the part a short write left).
WriteFunc FdWriter(io::NativeHandle fd);

}  // namespace tavrik::logging
