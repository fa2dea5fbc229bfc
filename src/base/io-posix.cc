#include "base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrik::io {

const Sentinel kEOF{"EOF"};

namespace {

Error Errno(std::string_view op) { return Error(std::string(op) + ": " + std::strerror(errno)); }

}  // namespace

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Fail(kEOF);
    if (errno != EINTR) return Fail(Errno("read"));
  }
}

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  if (pos_ >= data_.size()) return Fail(kEOF);
  size_t take = std::min({n, chunk_, data_.size() - pos_});
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

}  // namespace tavrik::io
