#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/strings.h"

namespace tavrik {

namespace {

// The system's description of `err` in the lower case that the rest of the
// message uses: "no such file or directory".
std::string systemMessage(int err) {
  std::string msg = std::generic_category().message(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return msg;
}

Error fileError(std::string_view op, std::string_view path, int err) {
  return Error(StrCat(op, " ", path, ": ", systemMessage(err)));
}

}  // namespace

Result<std::string> ReadWholeFile(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(fileError("open", path, EINVAL));
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(fileError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(fileError("stat", path, errno));
  // Reading a directory fails with EISDIR on Linux but not everywhere; say
  // so plainly rather than rely on it.
  if (S_ISDIR(st.st_mode)) return Fail(fileError("read", path, EISDIR));

  std::string text;
  if (S_ISREG(st.st_mode)) text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fileError("read", path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace tavrik
