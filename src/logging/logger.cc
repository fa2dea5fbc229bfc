#include "logging/logger.h"

#include "base/io.h"
#include "base/quote.h"

namespace tavrik::logging {

WriteFunc FdWriter(io::NativeHandle fd) {
  // A diagnostic that cannot be written has nowhere else to go.
  return [w = io::FdWriter(fd)](std::string_view s) mutable { (void)w.Write(s); };
}

Logger::Logger(WriteFunc w, bool verbose)
    : w_(w ? std::move(w) : FdWriter(io::StandardError())), verbose_(verbose) {}

void Logger::Errorf(std::string_view msg) { Write(msg); }
void Logger::Warn(std::string_view msg) { Write(msg); }
void Logger::Info(std::string_view msg) {
  if (verbose_) Write(msg);
}

void Logger::RegisterSecret(std::string_view secret) {
  if (secret.empty()) return;
  // Messages print values quoted (Quote), which escapes quotation marks,
  // backslashes and unprintable characters; a secret holding one of them
  // would show in its escaped spelling and slip past the mask. That spelling
  // is masked too.
  std::string quoted = Quote(secret);
  std::string_view escaped = std::string_view(quoted).substr(1, quoted.size() - 2);
  std::lock_guard lock(mu_);
  secrets_.emplace(secret);
  if (escaped != secret) secrets_.emplace(escaped);
}

std::string Logger::Redact(std::string_view text) const {
  std::lock_guard lock(mu_);
  return RedactLocked(text);
}

void Logger::Write(std::string_view msg) {
  std::lock_guard lock(mu_);
  std::string line = RedactLocked(msg);
  line.push_back('\n');
  w_(line);
}

std::string Logger::RedactLocked(std::string_view text) const {
  std::string current(text);
  for (const std::string& secret : secrets_) {
    if (current.find(secret) == std::string::npos) continue;
    std::string next;
    next.reserve(current.size());
    size_t pos = 0;
    for (size_t hit; (hit = current.find(secret, pos)) != std::string::npos;) {
      next.append(current, pos, hit - pos);
      next.append(kMask);
      pos = hit + secret.size();
    }
    next.append(current, pos);
    current = std::move(next);
  }
  return current;
}

}  // namespace tavrik::logging
