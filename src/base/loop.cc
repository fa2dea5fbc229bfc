#include "base/loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <system_error>

#include "base/defer.h"

namespace tavrik {

namespace asio = boost::asio;

struct Loop::impl {
  // One thread runs the loop at a time.
  asio::io_context io{1};
  // Keeps run_one waiting when nothing is under way yet.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
};

Loop::Loop() : impl_(std::make_unique<impl>()) {}

Loop::~Loop() {
  StopBackground();
  // The input's reader may still hand a chunk to the loop; it stops first.
  input_.reset();
}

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
