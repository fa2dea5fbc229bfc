#include "base/loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

namespace tavrik {

namespace asio = boost::asio;

// The input's own descriptor is never handed to Asio, which would switch its
// open file to non-blocking mode, and that file is shared with whoever
// started us (a terminal, a parent's pipe). An epoll set of our own holds it
// instead, and Asio waits on the set, which turns readable whenever the input
// does.
struct Loop::input {
  std::optional<asio::posix::stream_descriptor> set;
  int fd = -1;

  // Starts watching `watched`; false when it cannot be watched.
  bool Watch(asio::io_context& io, int watched);
};

void Loop::inputDeleter::operator()(input* in) const { delete in; }

bool Loop::input::Watch(asio::io_context& io, int watched) {
  set.reset();
  fd = -1;
  int s = epoll_create1(EPOLL_CLOEXEC);
  if (s < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = watched;
  boost::system::error_code ec;
  if (epoll_ctl(s, EPOLL_CTL_ADD, watched, &ev) == 0) set.emplace(io).assign(s, ec);
  if (!set || ec) {
    set.reset();
    close(s);
    return false;
  }
  fd = watched;
  return true;
}

Result<size_t> Loop::ReadInput(int fd, char* buf, size_t n) {
  for (;;) {
    // Readiness as the descriptor has it now. The watch below is edge-
    // triggered, so it is only armed once the input is known to be empty:
    // whatever comes next is then an edge it sees. A regular file is always
    // ready.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) {
      ssize_t got = ::read(fd, buf, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return Fail(io::kEOF);
      if (errno == EINTR) continue;
      // A descriptor in non-blocking mode that another reader emptied
      // first: wait as for an empty one.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(Error(std::string("read: ") + std::strerror(errno)));
      }
    }
    if (input_ == nullptr) input_.reset(new input);
    if (input_->fd != fd && !input_->Watch(io(), fd)) {
      // Nothing the loop can watch: read as a blocking reader would.
      return io::FdReader(fd).Read(buf, n);
    }
    // Asking the set clears what it noted earlier and the input no longer
    // has, so that its next turn to readable is the input's; and input
    // that came meanwhile is read at once.
    epoll_event ready_now;
    if (epoll_wait(input_->set->native_handle(), &ready_now, 1, 0) > 0) continue;
    bool woken = false;
    boost::system::error_code failed;
    input_->set->async_wait(asio::posix::stream_descriptor::wait_read,
                            [&](const boost::system::error_code& ec) {
                              woken = true;
                              failed = ec;
                            });
    RunUntil([&] { return woken; });
    if (failed) return io::FdReader(fd).Read(buf, n);
  }
}

}  // namespace tavrik
