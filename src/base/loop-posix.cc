#include "base/loop.h"

#include <poll.h>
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
  // Watches the input for readiness; the descriptor is not ours to close.
  std::optional<asio::posix::stream_descriptor> input;
  int input_fd = -1;

  ~impl() {
    if (input) input->release();
  }
};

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
    if (!impl_->input || impl_->input_fd != fd) {
      if (impl_->input) impl_->input->release();
      impl_->input.emplace(impl_->io);
      boost::system::error_code ec;
      impl_->input->assign(fd, ec);
      if (ec) {
        // Nothing the loop can watch: read as a blocking reader would.
        impl_->input.reset();
        return io::FdReader(fd).Read(buf, n);
      }
      impl_->input_fd = fd;
    }
    bool woken = false;
    boost::system::error_code failed;
    impl_->input->async_wait(asio::posix::stream_descriptor::wait_read,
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
