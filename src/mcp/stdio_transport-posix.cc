#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <utility>

#include "base/strings.h"
#include "mcp/internal/stdio_loop_reader.h"
#include "mcp/stdio_transport.h"

namespace tavrik::mcp {

namespace internal {

// A non-blocking write of at most PIPE_BUF bytes to a pipe is all or
// nothing.
const size_t kWholeWrite = PIPE_BUF;

Error PipeError(std::string_view op, int code) {
  return Error(StrCat(op, ": ", SystemErrorText(code)));
}

}  // namespace internal

namespace {

using internal::kReadChunk;

// A larger pipe lets a big result cross with fewer reads and wake-ups.
constexpr int kPipeSize = 1 << 20;

void Signal(int fd) {
  uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Drain(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

Error Errno(std::string_view op, int err) { return internal::PipeError(op, err); }

}  // namespace

struct StdioTransport::platform {
  int stop_send_fd_ = -1;  // readable once Close begins
  int stop_read_fd_ = -1;  // readable once the child has gone or input broke
  int wake_fd_ = -1;       // woken by the writing thread's context
  // An epoll set that turns readable when the child's input has room, and
  // the error that kept it from being made. The child's input is watched
  // through a set of its own, never handed to the loop's: Close closes it
  // while the loop may still hold a registration, which the kernel drops
  // from this set by itself but which the loop would later remove by a
  // number that another pipe may have taken by then. Made before the
  // transport is shared, when the input is surely open.
  int room_fd = -1;
  int room_err = 0;
  // The unwritten end of a message whose sender gave up. Owned by the
  // holder of the send turn.
  std::string rest;

  ~platform() {
    CloseFd(stop_send_fd_);
    CloseFd(stop_read_fd_);
    CloseFd(wake_fd_);
    CloseFd(room_fd);
  }

  // Writes the buffers, advancing them past what was written: all of them;
  // or, with no `ctx`, as much as the pipe takes at once (all the same if
  // `finish_once_started` and a byte went); or until `ctx` ends, with its
  // error; or the write's failure.
  Status WriteVec(StdioTransport& t, int fd, const Context* ctx, ::iovec* iov, int count,
                  bool finish_once_started);
  // Waits until the child's input has room. Returns the context's error when
  // `ctx` ends first (if given), or an error once closing begins.
  Status WaitWritable(StdioTransport& t, const Context* ctx);
};

void StdioTransport::loopReader::ForgetReading() {
  if (!io) return;
  // The descriptors are the transport's, never closed here.
  io->out.release();
  io->exit.release();
}

void StdioTransport::loopReader::Forget() {
  if (!io) return;
  ForgetReading();
  io->stop.release();
  io->room.release();
  io.reset();
}

StdioTransport::StdioTransport(Command cmd, Clock::duration grace, Loop* loop)
    : cmd_(std::move(cmd)), grace_(grace), platform_(std::make_unique<platform>()), loop_(loop) {}

StdioTransport::~StdioTransport() { (void)Close(); }

Status StdioTransport::OpenSignals() {
  platform& p = *platform_;
  for (int* fd : {&p.stop_send_fd_, &p.stop_read_fd_, &p.wake_fd_}) {
    *fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (*fd < 0) return Fail(Errno("eventfd", errno));
  }
  return {};
}

void StdioTransport::PreparePipes() {
  // Our ends only: the child's ends are separate open files and stay
  // blocking, as programs expect.
  for (int fd : {process_->stdin_fd(), process_->stdout_fd()}) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETPIPE_SZ, kPipeSize);  // best effort
  }
  if (loop_ == nullptr) return;
  platform& p = *platform_;
  p.room_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event watch{};
  watch.events = EPOLLOUT;
  watch.data.fd = process_->stdin_fd();
  if (p.room_fd < 0 || epoll_ctl(p.room_fd, EPOLL_CTL_ADD, watch.data.fd, &watch) < 0) {
    p.room_err = errno;
    CloseFd(p.room_fd);
  }
}

void StdioTransport::StopSending() { Signal(platform_->stop_send_fd_); }

void StdioTransport::StopReading() { Signal(platform_->stop_read_fd_); }

// What is left of a message stays unwritten: the input closes next.
void StdioTransport::AbandonWrite() {}

void StdioTransport::NoteExit() {
  // Everything the child wrote is in the pipe by the time it has exited:
  // counted now, it is all that belongs to this session.
  int queued = 0;
  if (ioctl(process_->stdout_fd(), FIONREAD, &queued) < 0) queued = 0;
  child_exited_ = true;
  left_after_exit_ = static_cast<size_t>(std::max(queued, 0));
}

Result<bool> StdioTransport::FlushRest(const Context* ctx) {
  platform& p = *platform_;
  if (p.rest.empty()) return true;
  int fd = process_->stdin_fd();
  if (fd < 0) return Fail("write: file already closed");
  iovec iov = {p.rest.data(), p.rest.size()};
  Status st = p.WriteVec(*this, fd, ctx, &iov, 1, false);
  p.rest.erase(0, p.rest.size() - iov.iov_len);
  if (!st) {
    // A context that ends while it waits is the waiting sender's business;
    // the message whose rest this is goes on waiting.
    bool context_ended = Is(st.error(), kCanceled) || Is(st.error(), kDeadlineExceeded);
    if (rest_owner_ != nullptr && !context_ended) {
      rest_done_.emplace_back(std::move(rest_owner_), Fail(st.error()));
    }
    return Fail(st.error());
  }
  if (!p.rest.empty()) return false;
  if (rest_owner_ != nullptr) rest_done_.emplace_back(std::move(rest_owner_), Status());
  return true;
}

Result<StdioTransport::Wrote> StdioTransport::Write(const Context* ctx, std::string_view text,
                                                    bool leave_rest) {
  {
    std::lock_guard lock(send_mu_);
    if (write_failure_) return Fail(*write_failure_);
  }
  platform& p = *platform_;
  int fd = process_->stdin_fd();
  if (fd < 0) return Fail("write: file already closed");
  // What an earlier message left goes first: messages never interleave on
  // the stream. Nothing of this message is written yet, so a context that
  // ends here fails it with the context's own error.
  Result<bool> flushed = FlushRest(ctx);
  if (!flushed) return Fail(flushed.error());
  if (!*flushed) return Wrote::kNothing;
  char newline = '\n';
  iovec iov[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
  const size_t total = text.size() + 1;
  Status st = p.WriteVec(*this, fd, ctx, iov, 2, ctx == nullptr && !leave_rest);
  size_t left = iov[0].iov_len + iov[1].iov_len;
  if (st && left == 0) return Wrote::kWhole;
  if (left == total) {
    if (!st) return Fail(st.error());
    return Wrote::kNothing;
  }
  auto keep_rest = [&] {
    p.rest.assign(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len);
    if (iov[1].iov_len != 0) p.rest += '\n';
  };
  // Begun, and the pipe is full: the rest goes first next time.
  if (st) {
    keep_rest();
    return Wrote::kBegun;
  }
  // Begun, and not finished: the input broke or is closing, so the rest
  // can never follow; or the sender's context ended before the pipe took the
  // rest, which the next message's writer then sends first. The server may
  // have read part of it already, so that is no longer the context's own
  // error.
  if (!Is(st.error(), kCanceled) && !Is(st.error(), kDeadlineExceeded)) return Fail(st.error());
  keep_rest();
  return Fail(Error::Wrap(st.error(), "write: message left unfinished"));
}

Status StdioTransport::platform::WriteVec(StdioTransport& t, int fd, const Context* ctx,
                                          ::iovec* iov, int count, bool finish_once_started) {
  bool started = false;
  while (count > 0 && iov->iov_len == 0) {
    iov++;
    count--;
  }
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n >= 0) {
      started = started || n > 0;
      size_t done = static_cast<size_t>(n);
      while (count > 0 && done >= iov->iov_len) {
        done -= iov->iov_len;
        iov->iov_len = 0;
        iov++;
        count--;
      }
      if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + done;
        iov->iov_len -= done;
      }
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (ctx == nullptr && !(started && finish_once_started)) return {};
      if (auto st = WaitWritable(t, ctx); !st) return st;
      continue;
    }
    Error failure = Errno("write", err);
    t.WriteFailed(failure);
    return Fail(failure);
  }
  return {};
}

Status StdioTransport::platform::WaitWritable(StdioTransport& t, const Context* ctx) {
  DoneCallback wake;
  if (ctx != nullptr) wake = ctx->OnDone([this] { Signal(wake_fd_); });
  for (;;) {
    pollfd fds[3] = {
        {t.process_->stdin_fd(), POLLOUT, 0}, {stop_send_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, ctx != nullptr ? 3 : 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("poll", errno));
    if (fds[1].revents != 0) return Fail("write: file already closed");
    if (ctx != nullptr && fds[2].revents != 0) {
      wake.Reset();
      Drain(wake_fd_);
      if (ctx->Done()) return Fail(*ctx->Err());
      continue;
    }
    // Room, or an error the next write will report.
    if (fds[0].revents != 0) {
      wake.Reset();
      Drain(wake_fd_);  // a context that ended meanwhile must not wake the next writer
      return {};
    }
  }
}

Result<std::optional<std::string>> StdioTransport::ReceiveReady() {
  if (process_ == nullptr) return Fail(kEndOfStream);
  auto value = stream_.Next();
  if (!value || *value) return value;
  // After the child's exit, Receive ends the stream.
  if (child_exited_ && left_after_exit_ == 0) return std::nullopt;
  // One read of what the pipe holds; the descriptor does not block. The end
  // of the stream and read failures are left to Receive.
  std::span<char> room = stream_.Prepare(kReadChunk);
  size_t want = child_exited_ ? std::min(room.size(), left_after_exit_) : room.size();
  ssize_t n;
  do {
    n = read(process_->stdout_fd(), room.data(), want);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  stream_.Commit(static_cast<size_t>(n));
  if (child_exited_) left_after_exit_ -= static_cast<size_t>(n);
  return stream_.Next();
}

Result<std::string> StdioTransport::Receive() {
  if (process_ == nullptr) return Fail(kEndOfStream);
  int fd = process_->stdout_fd();
  auto finish = [this] { return Finish(); };
  for (;;) {
    auto value = stream_.Next();
    if (!value) return Fail(value.error());
    if (*value) return std::move(**value);

    // After the child's exit only what it left in the pipe is read: a
    // process it started may hold the pipe open, and write to it, forever.
    if (child_exited_ && left_after_exit_ == 0) return finish();
    std::span<char> room = stream_.Prepare(kReadChunk);
    size_t want = child_exited_ ? std::min(room.size(), left_after_exit_) : room.size();
    ssize_t n = read(fd, room.data(), want);
    if (n > 0) {
      stream_.Commit(static_cast<size_t>(n));
      if (child_exited_) left_after_exit_ -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return finish();
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) return Fail(Errno("read", err));
    if (child_exited_) return finish();  // someone else took the rest
    int exit_fd = process_->exit_fd();
    pollfd fds[3] = {{fd, POLLIN, 0}, {platform_->stop_read_fd_, POLLIN, 0}, {exit_fd, POLLIN, 0}};
    if (poll(fds, exit_fd >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) {
      return Fail(Errno("poll", errno));
    }
    if (fds[1].revents != 0) {
      std::lock_guard lock(send_mu_);
      if (write_failure_) return Fail(*write_failure_);
      return Fail(kEndOfStream);
    }
    if (exit_fd >= 0 && fds[2].revents != 0) NoteExit();
  }
}

void StdioTransport::WaitForRoom(const std::shared_ptr<loopReader>& lr) {
  if (lr->over) return;
  // Asking the set clears what it noted earlier, so that the wait below
  // sees the pipe's next turn to writable; and room that came meanwhile is
  // used at once.
  epoll_event ready;
  if (epoll_wait(lr->io->room.native_handle(), &ready, 1, 0) > 0) {
    return loop_->Post([this, lr] {
      if (!lr->over) Pump(lr);
    });
  }
  lr->io->room.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [this, lr](const boost::system::error_code& err) {
                            if (!lr->over && !err) Pump(lr);
                          });
}

void StdioTransport::SubscribeOnLoop(const std::shared_ptr<loopReader>& lr) {
  lr->io.emplace(loop_->io());
  boost::system::error_code ec;
  if (platform_->room_fd < 0) return StopOnLoop(lr, Errno("epoll", platform_->room_err));
  lr->io->room.assign(platform_->room_fd, ec);
  if (ec) return StopOnLoop(lr, Errno("epoll", ec.value()));
  lr->io->out.assign(process_->stdout_fd(), ec);
  if (!ec) lr->io->stop.assign(platform_->stop_read_fd_, ec);
  if (!ec && process_->exit_fd() >= 0) {
    lr->io->exit.assign(process_->exit_fd(), ec);
    if (!ec) {
      lr->io->exit.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [this, lr](const boost::system::error_code& err) {
                            if (!lr->ended && !err) OnExit(lr);
                          });
    }
  }
  if (ec) return StopOnLoop(lr, Errno("read", ec.value()));
  lr->io->stop.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [this, lr](const boost::system::error_code& err) {
                        if (!lr->over && !err) OnStop(lr);
                      });
  ArmRead(lr);
}

}  // namespace tavrik::mcp
