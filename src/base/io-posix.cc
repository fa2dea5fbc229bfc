#include "base/io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrik::io {

namespace {

Error Errno(std::string_view op) { return Error(std::string(op) + ": " + std::strerror(errno)); }

// A parent may hand us a descriptor in non-blocking mode (a Node.js parent
// with inherited standard streams does: the flag belongs to the shared open
// file, not to us). "Not now" is then no failure: wait until the descriptor is
// ready, as a blocking call would have. Clearing the flag instead would change
// the parent's own view of the stream.
bool WaitReady(int fd, short events) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

NativeHandle StandardInput() { return STDIN_FILENO; }
NativeHandle StandardOutput() { return STDOUT_FILENO; }
NativeHandle StandardError() { return STDERR_FILENO; }

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Fail(kEOF);
    if (errno == EINTR || WaitReady(fd_, POLLIN)) continue;
    return Fail(Errno("read"));
  }
}

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || WaitReady(fd_, POLLOUT)) continue;
      return Fail(Errno("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tavrik::io
