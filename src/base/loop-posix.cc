#include "base/loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/defer.h"
#include "base/io.h"

namespace tavrik {

namespace asio = boost::asio;

struct Loop::impl {
  // One thread runs the loop at a time.
  asio::io_context io{1};
  // Keeps run_one waiting when nothing is under way yet.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Watches the input for readiness. The input's own descriptor is never
  // handed to Asio, which would switch its open file to non-blocking mode,
  // and that file is shared with whoever started us (a terminal, a parent's
  // pipe). An epoll set of our own holds it instead, and Asio waits on the
  // set, which turns readable whenever the input does.
  std::optional<asio::posix::stream_descriptor> input_set;
  int input_fd = -1;

  // Starts watching `fd`; false when it cannot be watched.
  bool Watch(int fd);
};

bool Loop::impl::Watch(int fd) {
  input_set.reset();
  input_fd = -1;
  int set = epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  boost::system::error_code ec;
  if (epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) == 0) input_set.emplace(io).assign(set, ec);
  if (!input_set || ec) {
    input_set.reset();
    close(set);
    return false;
  }
  input_fd = fd;
  return true;
}

Loop::Loop() : impl_(std::make_unique<impl>()) {}

Loop::~Loop() { StopBackground(); }

asio::io_context& Loop::io() { return impl_->io; }

void Loop::Post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void Loop::Wake() {
  asio::post(impl_->io, [] {});
}

void Loop::Poll() { impl_->io.poll(); }

void Loop::RunUntil(const std::function<bool()>& done) {
  while (!done()) {
    if (impl_->io.poll() > 0) continue;
    // About to sleep: the wake-ups and requests held back go first, since
    // what they start may be what ends the wait.
    FlushDeferred();
    if (done()) break;
    impl_->io.run_one();
  }
}

Result<size_t> Loop::ReadInput(io::NativeHandle fd, char* buf, size_t n) {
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
    if (impl_->input_fd != fd && !impl_->Watch(fd)) {
      // Nothing the loop can watch: read as a blocking reader would.
      return io::FdReader(fd).Read(buf, n);
    }
    // Asking the set clears what it noted earlier and the input no longer
    // has, so that its next turn to readable is the input's; and input
    // that came meanwhile is read at once.
    epoll_event ready_now;
    if (epoll_wait(impl_->input_set->native_handle(), &ready_now, 1, 0) > 0) continue;
    bool woken = false;
    boost::system::error_code failed;
    impl_->input_set->async_wait(asio::posix::stream_descriptor::wait_read,
                                 [&](const boost::system::error_code& ec) {
                                   woken = true;
                                   failed = ec;
                                 });
    RunUntil([&] { return woken; });
    if (failed) return io::FdReader(fd).Read(buf, n);
  }
}

Status Loop::RunInBackground() {
  if (background_.joinable()) return {};
  try {
    background_ = std::thread([this] { impl_->io.run(); });
  } catch (const std::system_error& e) {
    return Fail(std::string("starting the event loop's thread: ") + e.what());
  }
  return {};
}

void Loop::StopBackground() {
  if (!background_.joinable()) return;
  impl_->io.stop();
  background_.join();
  impl_->io.restart();
}

}  // namespace tavrik
