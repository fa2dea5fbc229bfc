#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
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

namespace tavrik::mcp {

namespace {

// What one read asks for at least; results of many megabytes arrive in a
// growing buffer, not in pieces of this size.
constexpr size_t kReadChunk = 64 << 10;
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

Error Errno(std::string_view op, int err) { return Error(StrCat(op, ": ", SystemErrorText(err))); }

}  // namespace

// The child's output read on the loop. A read is under way until the stream
// ends. Once the child has exited (its process descriptor turns readable)
// only what it left in the pipe is read; Close and a failed write end the
// stream through stop_read_fd_, as they end Receive. The handlers hold this,
// not the transport: once it has ended they touch nothing else, and the
// transport may be gone. The descriptors are the transport's, never closed
// here.
struct StdioTransport::loopReader {
  // Made and destroyed on the loop's thread: the reader may outlive the
  // loop (a session dropped last by some other thread), and must then hold
  // nothing of it.
  struct streams {
    explicit streams(boost::asio::io_context& io) : out(io), exit(io), stop(io) {}
    boost::asio::posix::stream_descriptor out;
    boost::asio::posix::stream_descriptor exit;
    boost::asio::posix::stream_descriptor stop;
  };
  std::optional<streams> io;
  // The loop's thread only.
  bool ended = false;
  bool reading = false;
  // The read under way was started after the child's exit, so what it
  // takes counts against what the child left.
  bool counted = false;

  // Close waits for the end.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // Guarded by mu.
};

StdioTransport::StdioTransport(Command cmd, Clock::duration grace, Loop* loop)
    : cmd_(std::move(cmd)), grace_(grace), loop_(loop) {}

StdioTransport::~StdioTransport() {
  (void)Close();
  CloseFd(stop_send_fd_);
  CloseFd(stop_read_fd_);
  CloseFd(wake_fd_);
}

Status StdioTransport::Start(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (process_ != nullptr) return Fail("already started");
  for (int* fd : {&stop_send_fd_, &stop_read_fd_, &wake_fd_}) {
    *fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (*fd < 0) return Fail(Errno("eventfd", errno));
  }
  auto process = Process::Start(cmd_);
  if (!process) return Fail(process.error());
  process_ = std::move(*process);
  // Our ends only: the child's ends are separate open files and stay
  // blocking, as programs expect.
  for (int fd : {process_->stdin_fd(), process_->stdout_fd()}) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETPIPE_SZ, kPipeSize);  // best effort
  }
  return {};
}

bool StdioTransport::AcquireSend(const Context& ctx) {
  {
    std::lock_guard lock(send_mu_);
    if (!sending_) {
      sending_ = true;
      return true;
    }
  }
  DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(send_mu_);
    send_cv_.notify_all();
  });
  // Declared after `wake`, so released before `wake` unregisters.
  std::unique_lock lock(send_mu_);
  send_cv_.wait(lock, [&] { return !sending_ || ctx.Done(); });
  if (sending_) return false;
  sending_ = true;
  return true;
}

void StdioTransport::ReleaseSend() {
  {
    std::lock_guard lock(send_mu_);
    sending_ = false;
  }
  // One waiter suffices: a woken waiter takes a free turn even if its
  // context has just ended, so the turn is never left unclaimed, and one
  // that gives up does so only while another holds the turn and will
  // notify again on release.
  send_cv_.notify_one();
}

Status StdioTransport::Send(const Context& ctx, const Message& message) {
  if (process_ == nullptr) return Fail("write: file already closed");
  if (!AcquireSend(ctx)) return Fail(*ctx.Err());
  Result<bool> sent = Write(&ctx, message.json);
  ReleaseSend();
  if (!sent) return Fail(sent.error());
  return {};
}

Result<bool> StdioTransport::TrySend(const Message& message) {
  auto sent = TrySendSome(std::span(&message, 1));
  if (!sent) return Fail(sent.error());
  return *sent == 1;
}

Result<size_t> StdioTransport::TrySendSome(std::span<const Message> messages) {
  if (process_ == nullptr) return Fail("write: file already closed");
  {
    std::lock_guard lock(send_mu_);
    if (sending_) return 0;
    sending_ = true;
  }
  // A non-blocking write of at most PIPE_BUF bytes to a pipe is all or
  // nothing, so such a group of messages either leaves whole or not at all,
  // and is never left half-written for someone to finish by waiting.
  size_t sent = 0;
  std::string joined;
  std::optional<Error> failure;
  while (sent < messages.size()) {
    size_t end = sent;
    size_t size = 0;
    while (end < messages.size() && size + messages[end].json.size() + 1 <= PIPE_BUF) {
      size += messages[end].json.size() + 1;
      end++;
    }
    if (end == sent) break;  // the next message alone is too long to leave whole
    // The group's messages joined by line feeds; Write adds the last one.
    std::string_view text = messages[sent].json;
    if (end - sent > 1) {
      joined.clear();
      for (size_t i = sent; i < end; i++) {
        if (i > sent) joined += '\n';
        joined += messages[i].json;
      }
      text = joined;
    }
    Result<bool> wrote = Write(nullptr, text);
    if (!wrote) failure = wrote.error();
    if (!wrote || !*wrote) break;
    sent = end;
  }
  ReleaseSend();
  if (failure && sent == 0) return Fail(*failure);
  return sent;
}

Result<bool> StdioTransport::Write(const Context* ctx, std::string_view text) {
  {
    std::lock_guard lock(send_mu_);
    if (write_failure_) return Fail(*write_failure_);
  }
  int fd = process_->stdin_fd();
  if (fd < 0) return Fail("write: file already closed");
  // What a sender that gave up left of its message goes first: messages
  // never interleave on the stream. Nothing of this message is written yet,
  // so a context that ends here fails it with the context's own error.
  if (!rest_.empty()) {
    iovec iov = {rest_.data(), rest_.size()};
    Status st = WriteVec(fd, ctx, &iov, 1, false);
    rest_.erase(0, rest_.size() - iov.iov_len);
    if (!st) return Fail(st.error());
    if (!rest_.empty()) return false;
  }
  char newline = '\n';
  iovec iov[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
  const size_t total = text.size() + 1;
  Status st = WriteVec(fd, ctx, iov, 2, ctx == nullptr);
  size_t left = iov[0].iov_len + iov[1].iov_len;
  if (st && left == 0) return true;
  if (left == total) {
    if (!st) return Fail(st.error());
    return false;
  }
  // Begun, and not finished: the input broke or is closing, so the rest
  // can never follow; or the sender's context ended before the pipe took the
  // rest, which the next message's writer then sends first. The server may
  // have read part of it already, so that is no longer the context's own
  // error.
  if (!Is(st.error(), kCanceled) && !Is(st.error(), kDeadlineExceeded)) return Fail(st.error());
  rest_.assign(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len);
  if (iov[1].iov_len != 0) rest_ += '\n';
  return Fail(Error::Wrap(st.error(), "write: message left unfinished"));
}

Status StdioTransport::WriteVec(int fd, const Context* ctx, ::iovec* iov, int count,
                                bool finish_once_started) {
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
      if (auto st = WaitWritable(ctx); !st) return st;
      continue;
    }
    Error failure = Errno("write", err);
    {
      std::lock_guard lock(send_mu_);
      write_failure_ = failure;
    }
    // The child no longer reads: the session is over, tell the reader.
    Signal(stop_read_fd_);
    return Fail(failure);
  }
  return {};
}

Status StdioTransport::WaitWritable(const Context* ctx) {
  DoneCallback wake;
  if (ctx != nullptr) wake = ctx->OnDone([this] { Signal(wake_fd_); });
  for (;;) {
    pollfd fds[3] = {
        {process_->stdin_fd(), POLLOUT, 0}, {stop_send_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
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

Result<std::string> StdioTransport::Finish() {
  auto last = stream_.Finish();
  if (!last) return Fail(last.error());
  if (*last) return std::move(**last);
  return Fail(kEndOfStream);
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
    pollfd fds[3] = {{fd, POLLIN, 0}, {stop_read_fd_, POLLIN, 0}, {exit_fd, POLLIN, 0}};
    if (poll(fds, exit_fd >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) {
      return Fail(Errno("poll", errno));
    }
    if (fds[1].revents != 0) {
      std::lock_guard lock(send_mu_);
      if (write_failure_) return Fail(*write_failure_);
      return Fail(kEndOfStream);
    }
    if (exit_fd >= 0 && fds[2].revents != 0) {
      // Everything the child wrote is in the pipe by the time it has
      // exited: counted now, it is all that belongs to this session.
      int queued = 0;
      if (ioctl(fd, FIONREAD, &queued) < 0) queued = 0;
      child_exited_ = true;
      left_after_exit_ = static_cast<size_t>(std::max(queued, 0));
    }
  }
}

Status StdioTransport::Close() {
  std::lock_guard close_lock(close_mu_);
  if (close_result_) return *close_result_;
  if (process_ == nullptr) {
    close_result_ = Status();
    return *close_result_;
  }
  // A writer waiting for room gives up, then the input is closed under the
  // send turn so that no write can race the close.
  Signal(stop_send_fd_);
  (void)AcquireSend(Context::Background());
  Status closed_stdin = process_->CloseStdin();
  ReleaseSend();

  Status result = StopChild();
  // The reader keeps draining the output until here; a grandchild may hold
  // the pipe open, so end it explicitly.
  Signal(stop_read_fd_);
  if (loop_reader_ != nullptr) {
    std::unique_lock lock(loop_reader_->mu);
    loop_reader_->cv.wait(lock, [&] { return loop_reader_->done; });
  }
  if (!closed_stdin) {
    // Reported first; the child has been stopped all the same.
    result = Fail(StrCat("closing stdin: ", closed_stdin.error().message()));
  }
  close_result_ = result;
  return result;
}

bool StdioTransport::Subscribe(MessageSink sink) {
  if (loop_ == nullptr || process_ == nullptr || loop_reader_ != nullptr) return false;
  sink_ = std::move(sink);
  auto lr = std::make_shared<loopReader>();
  loop_reader_ = lr;
  // Set up on the loop's thread, which alone uses the descriptors after.
  loop_->Post([this, lr] {
    lr->io.emplace(loop_->io());
    boost::system::error_code ec;
    lr->io->out.assign(process_->stdout_fd(), ec);
    if (!ec) lr->io->stop.assign(stop_read_fd_, ec);
    if (!ec && process_->exit_fd() >= 0) {
      lr->io->exit.assign(process_->exit_fd(), ec);
      if (!ec) {
        lr->io->exit.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            [this, lr](const boost::system::error_code& err) {
                              if (!lr->ended && !err) OnExit(lr);
                            });
      }
    }
    if (ec) return EndOnLoop(lr, Errno("read", ec.value()));
    lr->io->stop.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [this, lr](const boost::system::error_code& err) {
                          if (!lr->ended && !err) OnStop(lr);
                        });
    ArmRead(lr);
  });
  return true;
}

void StdioTransport::ArmRead(const std::shared_ptr<loopReader>& lr) {
  if (child_exited_ && left_after_exit_ == 0) {
    return EndOfOutput(lr);
  }
  std::span<char> room = stream_.Prepare(kReadChunk);
  size_t want = child_exited_ ? std::min(room.size(), left_after_exit_) : room.size();
  lr->reading = true;
  lr->counted = child_exited_;
  lr->io->out.async_read_some(boost::asio::buffer(room.data(), want),
                          [this, lr](const boost::system::error_code& err, size_t n) {
                            if (lr->ended) return;
                            lr->reading = false;
                            OnRead(lr, n, err ? err.value() : 0);
                          });
}

void StdioTransport::OnRead(const std::shared_ptr<loopReader>& lr, size_t n, int err) {
  if (err == boost::asio::error::eof) return EndOfOutput(lr);
  // A read cancelled by the child's exit resumes with its count.
  if (err != 0 && err != boost::asio::error::operation_aborted) {
    return EndOnLoop(lr, Errno("read", err));
  }
  if (n > 0) {
    stream_.Commit(n);
    if (lr->counted) left_after_exit_ -= std::min(n, left_after_exit_);
  }
  for (;;) {
    auto value = stream_.Next();
    if (!value) return EndOnLoop(lr, value.error());
    if (!*value) break;
    // A subscriber that stops listening hears nothing more.
    if (!sink_(std::move(**value))) return EndOnLoop(lr, std::nullopt);
    if (lr->ended) return;
  }
  ArmRead(lr);
}

void StdioTransport::OnExit(const std::shared_ptr<loopReader>& lr) {
  // Everything the child wrote is in the pipe by the time it has exited:
  // counted now, it is all that belongs to this session.
  int queued = 0;
  if (ioctl(process_->stdout_fd(), FIONREAD, &queued) < 0) queued = 0;
  child_exited_ = true;
  left_after_exit_ = static_cast<size_t>(std::max(queued, 0));
  // The read under way may ask for more than that; it comes back cancelled
  // (or with what it had already read, which is not in the count) and the
  // next one is bounded.
  if (lr->reading) lr->io->out.cancel();
}

void StdioTransport::OnStop(const std::shared_ptr<loopReader>& lr) {
  std::optional<Error> failure;
  {
    std::lock_guard lock(send_mu_);
    failure = write_failure_;
  }
  EndOnLoop(lr, failure ? *failure : Error(kEndOfStream));
}

void StdioTransport::EndOfOutput(const std::shared_ptr<loopReader>& lr) {
  Result<std::string> last = Finish();
  if (!last) return EndOnLoop(lr, last.error());
  if (!sink_(std::move(*last))) return EndOnLoop(lr, std::nullopt);
  EndOnLoop(lr, kEndOfStream);
}

void StdioTransport::EndOnLoop(const std::shared_ptr<loopReader>& lr, std::optional<Error> end) {
  if (lr->ended) return;
  lr->ended = true;
  // Pending waits come back cancelled, and find the reader ended.
  if (lr->io) {
    lr->io->out.release();
    lr->io->exit.release();
    lr->io->stop.release();
    lr->io.reset();
  }
  if (end) (void)sink_(Fail(std::move(*end)));
  std::lock_guard lock(lr->mu);
  lr->done = true;
  lr->cv.notify_all();
}

Status StdioTransport::StopChild() {
  if (process_->Wait(grace_)) return process_->ExitStatus();
  // Where the platform has no request to terminate (Windows), this step and
  // its wait are skipped. A failed SIGTERM (the child exited just now) goes
  // straight to the wait.
  if constexpr (Process::kHasTerminate) {
    (void)process_->Terminate();
    if (process_->Wait(grace_)) return process_->ExitStatus();
  }
  if (auto killed = process_->Kill(); !killed) {
    if (process_->Wait(Clock::duration::zero())) return process_->ExitStatus();
    return killed;
  }
  if (process_->Wait(grace_)) return process_->ExitStatus();
  return Fail("unresponsive subprocess");
}

}  // namespace tavrik::mcp
