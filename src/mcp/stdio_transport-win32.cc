#include <windows.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

#include "base/strings.h"
#include "mcp/internal/stdio_loop_reader.h"
#include "mcp/stdio_transport.h"

// Our ends of the child's pipes are named pipes opened for overlapped I/O.
// Writes are overlapped with an event of their own and never go through the
// loop: a write the pipe cannot take at once stays under way in the system,
// which holds its bytes, and nothing else is written until it has finished,
// so a message leaves whole and two never interleave. Reads go through the
// loop's completion port when there is a loop, and otherwise are overlapped
// reads waited for beside the child's exit and the stop event.

namespace tavrik::mcp {

namespace internal {

// One write holds at most this much; larger messages are sent by a sender
// that may wait.
const size_t kWholeWrite = 64 << 10;

Error PipeError(std::string_view op, int code) {
  // A pipe whose other end has gone reads as on POSIX systems.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return Error(StrCat(op, ": broken pipe"));
  boost::system::error_code ec(code, boost::system::system_category());
  return Error(StrCat(op, ": ", ec.message()));
}

}  // namespace internal

namespace {

using internal::kReadChunk;

// The most one call moves: the API counts in DWORD.
constexpr size_t kMaxTransfer = 1 << 30;

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

void CloseEvent(HANDLE& h) {
  if (h != nullptr) CloseHandle(h);
  h = nullptr;
}

// A copy that an asio object may own and close.
HANDLE Copy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

Error LastError(std::string_view op) { return internal::PipeError(op, GetLastError()); }

// Bytes the child has written that no read has taken yet.
size_t Queued(HANDLE pipe) {
  DWORD avail = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return 0;
  return avail;
}

}  // namespace

struct StdioTransport::platform {
  HANDLE stop_send = nullptr;  // set once Close begins
  HANDLE stop_read = nullptr;  // set once the child has gone or its input broke
  HANDLE wake = nullptr;       // set by the waiting sender's context
  // The write under way: what it and the writes after it must carry, from
  // `off` on. Owned by the holder of the send turn; the system reads the
  // buffer until the write is over.
  HANDLE write_done = nullptr;
  OVERLAPPED write_ov{};
  bool in_flight = false;
  std::string out;
  size_t off = 0;
  // The blocking reader's read.
  HANDLE read_done = nullptr;

  ~platform() {
    CloseEvent(stop_send);
    CloseEvent(stop_read);
    CloseEvent(wake);
    CloseEvent(write_done);
    CloseEvent(read_done);
  }

  // Starts a write of out[off:].
  Status StartWrite(StdioTransport& t);
  // Moves the write under way on: to its end (writing the rest of `out` if
  // the pipe took only part), or, with no `ctx`, as far as the pipe takes it
  // without waiting. Fails with `ctx`'s error when it ends first (the write
  // stays under way), once closing begins, or with the write's failure.
  Status Progress(StdioTransport& t, const Context* ctx);
  // Waits for the write under way to finish, for `ctx` or for the close.
  Status WaitWrite(const Context* ctx);
};

void StdioTransport::loopReader::ForgetReading() {
  // Each wraps a copy of its own (see SubscribeOnLoop): closing it cancels
  // its waits and leaves the transport's handles alone.
  if (!io) return;
  boost::system::error_code ignored;
  io->out.close(ignored);
  io->exit.close(ignored);
}

void StdioTransport::loopReader::Forget() {
  if (!io) return;
  ForgetReading();
  boost::system::error_code ignored;
  io->stop.close(ignored);
  io->room.close(ignored);
  io.reset();
}

StdioTransport::StdioTransport(Command cmd, Clock::duration grace, Loop* loop)
    : cmd_(std::move(cmd)), grace_(grace), platform_(std::make_unique<platform>()), loop_(loop) {}

StdioTransport::~StdioTransport() { (void)Close(); }

Status StdioTransport::OpenSignals() {
  platform& p = *platform_;
  for (HANDLE* h : {&p.stop_send, &p.stop_read, &p.wake, &p.write_done, &p.read_done}) {
    *h = NewEvent();
    if (*h == nullptr) return Fail(LastError("event"));
  }
  return {};
}

// Overlapped pipes need nothing more.
void StdioTransport::PreparePipes() {}

void StdioTransport::StopSending() { SetEvent(platform_->stop_send); }

void StdioTransport::StopReading() { SetEvent(platform_->stop_read); }

void StdioTransport::AbandonWrite() {
  platform& p = *platform_;
  if (!p.in_flight) return;
  // The system may not touch the buffer after we let it go.
  HANDLE in = process_->stdin_handle();
  CancelIoEx(in, &p.write_ov);
  DWORD n = 0;
  (void)GetOverlappedResult(in, &p.write_ov, &n, TRUE);
  p.in_flight = false;
  p.out.clear();
  p.off = 0;
}

void StdioTransport::NoteExit() {
  // Everything the child wrote is in the pipe by the time it has exited:
  // counted now, it is all that belongs to this session.
  child_exited_ = true;
  left_after_exit_ = Queued(process_->stdout_handle());
}

Status StdioTransport::platform::StartWrite(StdioTransport& t) {
  HANDLE in = t.process_->stdin_handle();
  ResetEvent(write_done);
  write_ov = OVERLAPPED{};
  write_ov.hEvent = write_done;
  DWORD size = static_cast<DWORD>(std::min(out.size() - off, kMaxTransfer));
  // Done at once or not, the result is collected by Progress.
  if (!WriteFile(in, out.data() + off, size, nullptr, &write_ov) &&
      GetLastError() != ERROR_IO_PENDING) {
    Error failure = LastError("write");
    out.clear();
    off = 0;
    t.WriteFailed(failure);
    return Fail(failure);
  }
  in_flight = true;
  return {};
}

Status StdioTransport::platform::Progress(StdioTransport& t, const Context* ctx) {
  HANDLE in = t.process_->stdin_handle();
  while (in_flight) {
    DWORD n = 0;
    if (GetOverlappedResult(in, &write_ov, &n, FALSE)) {
      in_flight = false;
      off += n;
      if (off < out.size()) {
        if (auto st = StartWrite(t); !st) return st;
        continue;
      }
      out.clear();
      off = 0;
      return {};
    }
    DWORD err = GetLastError();
    if (err == ERROR_IO_INCOMPLETE) {
      if (ctx == nullptr) return {};
      if (auto st = WaitWrite(ctx); !st) return st;
      continue;
    }
    in_flight = false;
    out.clear();
    off = 0;
    Error failure = internal::PipeError("write", static_cast<int>(err));
    t.WriteFailed(failure);
    return Fail(failure);
  }
  return {};
}

Status StdioTransport::platform::WaitWrite(const Context* ctx) {
  DoneCallback woken = ctx->OnDone([this] { SetEvent(wake); });
  HANDLE waits[3] = {write_done, stop_send, wake};
  DWORD got = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
  woken.Reset();
  // A context that ended meanwhile must not wake the next writer.
  ResetEvent(wake);
  if (got == WAIT_OBJECT_0 + 1) return Fail("write: file already closed");
  if (ctx->Done()) return Fail(*ctx->Err());
  if (got == WAIT_FAILED) return Fail(LastError("wait"));
  return {};
}

// The write under way holds what is left of its message, which counted as
// sent once the write began: no queued message waits for it.
Result<bool> StdioTransport::FlushRest(const Context* ctx) {
  platform& p = *platform_;
  if (!p.in_flight) return true;
  if (auto st = p.Progress(*this, ctx); !st) return Fail(st.error());
  return !p.in_flight;
}

Result<StdioTransport::Wrote> StdioTransport::Write(const Context* ctx, std::string_view text,
                                                    bool /*leave_rest*/) {
  {
    std::lock_guard lock(send_mu_);
    if (write_failure_) return Fail(*write_failure_);
  }
  if (process_->stdin_handle() == nullptr) return Fail("write: file already closed");
  platform& p = *platform_;
  // What an earlier message left goes first: messages never interleave on
  // the stream. Nothing of this message is written yet, so a context that
  // ends here fails it with the context's own error.
  Result<bool> flushed = FlushRest(ctx);
  if (!flushed) return Fail(flushed.error());
  if (!*flushed) return Wrote::kNothing;
  p.out.reserve(text.size() + 1);
  p.out.assign(text);
  p.out += '\n';
  p.off = 0;
  if (auto st = p.StartWrite(*this); !st) return Fail(st.error());
  // Without a context the write is left to finish in the system: it is
  // the message's now, and goes whole before the next one.
  Status st = p.Progress(*this, ctx);
  if (st) return Wrote::kWhole;
  // The input broke or is closing: the rest can never follow.
  if (!p.in_flight || (!Is(st.error(), kCanceled) && !Is(st.error(), kDeadlineExceeded))) {
    return Fail(st.error());
  }
  // The context ended with the write under way. The server may have read
  // part of it already, so that is no longer the context's own error; the
  // rest goes ahead of the next message.
  return Fail(Error::Wrap(st.error(), "write: message left unfinished"));
}

void StdioTransport::WaitForRoom(const std::shared_ptr<loopReader>& lr) {
  if (lr->over) return;
  // The event is set when the write under way finishes, or already is.
  lr->io->room.async_wait([this, lr](const boost::system::error_code& err) {
    if (!lr->over && !err) Pump(lr);
  });
}

Result<std::optional<std::string>> StdioTransport::ReceiveReady() {
  if (process_ == nullptr) return Fail(kEndOfStream);
  auto value = stream_.Next();
  if (!value || *value) return value;
  // After the child's exit, Receive ends the stream.
  if (child_exited_ && left_after_exit_ == 0) return std::nullopt;
  // One read of what the pipe holds, which it takes at once. The end of the
  // stream and read failures are left to Receive.
  HANDLE pipe = process_->stdout_handle();
  size_t queued = Queued(pipe);
  if (queued == 0) return std::nullopt;
  std::span<char> room = stream_.Prepare(kReadChunk);
  size_t want = std::min({room.size(), queued, kMaxTransfer});
  if (child_exited_) want = std::min(want, left_after_exit_);
  platform& p = *platform_;
  OVERLAPPED ov{};
  ResetEvent(p.read_done);
  ov.hEvent = p.read_done;
  DWORD n = 0;
  if (!ReadFile(pipe, room.data(), static_cast<DWORD>(want), nullptr, &ov) &&
      GetLastError() != ERROR_IO_PENDING) {
    return std::nullopt;
  }
  if (!GetOverlappedResult(pipe, &ov, &n, TRUE) || n == 0) return std::nullopt;
  stream_.Commit(n);
  if (child_exited_) left_after_exit_ -= std::min<size_t>(n, left_after_exit_);
  return stream_.Next();
}

Result<std::string> StdioTransport::Receive() {
  if (process_ == nullptr) return Fail(kEndOfStream);
  HANDLE pipe = process_->stdout_handle();
  platform& p = *platform_;
  for (;;) {
    auto value = stream_.Next();
    if (!value) return Fail(value.error());
    if (*value) return std::move(**value);

    // After the child's exit only what it left in the pipe is read: a
    // process it started may hold the pipe open, and write to it, forever.
    if (child_exited_ && left_after_exit_ == 0) return Finish();
    std::span<char> room = stream_.Prepare(kReadChunk);
    size_t want = std::min(room.size(), kMaxTransfer);
    if (child_exited_) want = std::min(want, left_after_exit_);
    OVERLAPPED ov{};
    ResetEvent(p.read_done);
    ov.hEvent = p.read_done;
    if (!ReadFile(pipe, room.data(), static_cast<DWORD>(want), nullptr, &ov)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return Finish();
      if (err != ERROR_IO_PENDING) return Fail(internal::PipeError("read", static_cast<int>(err)));
    }
    HANDLE waits[3] = {p.read_done, p.stop_read, process_->process_handle()};
    DWORD got = WaitForMultipleObjects(child_exited_ ? 2 : 3, waits, FALSE, INFINITE);
    // The read is over before its buffer is let go: cancelled unless it is
    // what woke us (and then, done or not, collected).
    if (got != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
    DWORD n = 0;
    if (GetOverlappedResult(pipe, &ov, &n, TRUE)) {
      stream_.Commit(n);
      if (child_exited_) left_after_exit_ -= std::min<size_t>(n, left_after_exit_);
    } else {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return Finish();
      if (err != ERROR_OPERATION_ABORTED) {
        return Fail(internal::PipeError("read", static_cast<int>(err)));
      }
    }
    if (got == WAIT_OBJECT_0 + 1) {
      std::lock_guard lock(send_mu_);
      if (write_failure_) return Fail(*write_failure_);
      return Fail(kEndOfStream);
    }
    // Counted after the read was collected: what it took is not in the
    // pipe any more, and not in the count.
    if (got == WAIT_OBJECT_0 + 2) NoteExit();
    if (got == WAIT_FAILED) return Fail(LastError("wait"));
  }
}

void StdioTransport::SubscribeOnLoop(const std::shared_ptr<loopReader>& lr) {
  lr->io.emplace(loop_->io());
  // The asio objects own copies of the handles: closing a copy of the
  // output pipe or of the process leaves the originals, which the Process
  // owns, as they are.
  boost::system::error_code ec;
  HANDLE copies[4] = {Copy(process_->stdout_handle()), Copy(process_->process_handle()),
                      Copy(platform_->stop_read), Copy(platform_->write_done)};
  for (HANDLE& h : copies) {
    if (h == nullptr && !ec) {
      ec.assign(static_cast<int>(GetLastError()), boost::system::system_category());
    }
  }
  if (!ec) lr->io->out.assign(copies[0], ec);
  if (!ec) lr->io->exit.assign(copies[1], ec);
  if (!ec) lr->io->stop.assign(copies[2], ec);
  if (!ec) lr->io->room.assign(copies[3], ec);
  if (ec) {
    // What no asio object took is closed here.
    if (!lr->io->out.is_open() && copies[0] != nullptr) CloseHandle(copies[0]);
    if (!lr->io->exit.is_open() && copies[1] != nullptr) CloseHandle(copies[1]);
    if (!lr->io->stop.is_open() && copies[2] != nullptr) CloseHandle(copies[2]);
    if (!lr->io->room.is_open() && copies[3] != nullptr) CloseHandle(copies[3]);
    return StopOnLoop(lr, internal::PipeError("read", ec.value()));
  }
  lr->io->exit.async_wait([this, lr](const boost::system::error_code& err) {
    if (!lr->ended && !err) OnExit(lr);
  });
  lr->io->stop.async_wait([this, lr](const boost::system::error_code& err) {
    if (!lr->over && !err) OnStop(lr);
  });
  ArmRead(lr);
}

}  // namespace tavrik::mcp
