#include "mcp/stdio_transport.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <utility>

#include "base/strings.h"
#include "mcp/internal/stdio_loop_reader.h"

// The parts of the stdio transport that every platform shares: the send
// turn, the grouping of messages, the close sequence and the handlers of the
// reading on the loop. The pipes themselves are the platform parts'
// (stdio_transport-posix.cc, stdio_transport-win32.cc).

namespace tavrik::mcp {

using internal::kReadChunk;
using internal::kWholeWrite;

// A message SendAsync queued. Its context may end at any time on any
// thread; whoever moves `state` to kEnded hands `done` the outcome, once.
// While the loop writes it (kWriting) an ending context only marks it, and
// the loop, which alone knows what the write did, decides.
struct StdioTransport::outgoing {
  enum State : int { kQueued, kWriting, kWritingExpired, kBegun, kEnded };

  outgoing(const Context& ctx, std::string_view text, SendDone done)
      : text(text), ctx(ctx), done(std::move(done)) {}

  std::string text;  // the message, without its line feed
  const Context ctx;
  const SendDone done;
  std::atomic<int> state{kQueued};
  // Last, so that it unregisters (waiting for a running callback) before
  // the rest goes.
  DoneCallback expiry;

  // Moves `from` to kEnded; true when that took it there.
  bool End(int from) { return state.compare_exchange_strong(from, kEnded); }

  // The context has ended.
  void Expire() {
    for (;;) {
      int s = state.load();
      switch (s) {
        case kQueued:
          if (End(s)) return done(Fail(*ctx.Err()));
          break;
        case kWriting:
          if (state.compare_exchange_strong(s, kWritingExpired)) return;
          break;
        case kBegun:
          if (End(s)) return done(Fail(Unfinished()));
          break;
        default:
          return;
      }
    }
  }

  // The error of a message whose context ended with part of it written:
  // the server may have read that part, so it is not the context's own.
  Error Unfinished() const { return Error::Wrap(*ctx.Err(), "write: message left unfinished"); }
};

Status StdioTransport::Start(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (process_ != nullptr) return Fail("already started");
  if (auto st = OpenSignals(); !st) return st;
  auto process = Process::Start(cmd_);
  if (!process) return Fail(process.error());
  process_ = std::move(*process);
  PreparePipes();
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
  std::vector<std::pair<std::shared_ptr<outgoing>, Status>> finished;
  bool pump;
  {
    std::lock_guard lock(send_mu_);
    finished.swap(rest_done_);
    pump = std::exchange(pump_on_release_, false);
    sending_ = false;
  }
  // One waiter suffices: a woken waiter takes a free turn even if its
  // context has just ended, so the turn is never left unclaimed, and one
  // that gives up does so only while another holds the turn and will
  // notify again on release.
  send_cv_.notify_one();
  for (auto& [e, st] : finished) {
    if (e->End(outgoing::kBegun)) e->done(std::move(st));
  }
  if (pump) loop_->Post([this, lr = loop_reader_] {
    if (!lr->over) Pump(lr);
  });
}

Status StdioTransport::Send(const Context& ctx, const Message& message) {
  if (process_ == nullptr) return Fail("write: file already closed");
  if (!AcquireSend(ctx)) return Fail(*ctx.Err());
  Result<Wrote> sent = Write(&ctx, message.json);
  ReleaseSend();
  if (!sent) return Fail(sent.error());
  return {};
}

void StdioTransport::SendAsync(const Context& ctx, const Message& message, SendDone done) {
  if (loop_reader_ == nullptr) return done(Send(ctx, message));
  if (auto err = ctx.Err()) return done(Fail(*err));
  auto e = std::make_shared<outgoing>(ctx, message.json, std::move(done));
  if (ctx.CanEnd()) {
    // Ends the message at once, wherever it waits; fires here if the
    // context has ended meanwhile.
    e->expiry = ctx.OnDone([e = e.get()] { e->Expire(); });
    if (e->state.load() == outgoing::kEnded) return;
  }
  bool closed = false;
  bool start = false;
  {
    std::lock_guard lock(out_mu_);
    if (out_closed_) {
      closed = true;
    } else {
      queue_.push_back(e);
      start = !std::exchange(pumping_, true);
    }
  }
  if (closed) {
    if (e->End(outgoing::kQueued)) e->done(Fail(QueueEnd()));
    return;
  }
  if (start) loop_->Post([this, lr = loop_reader_] {
    if (!lr->over) Pump(lr);
  });
}

void StdioTransport::Pump(const std::shared_ptr<loopReader>& lr) {
  Ended over;
  for (;;) {
    {
      // A sender on another thread has the turn for a moment (a write that
      // never waits) or for as long as its context allows; it hands the
      // queue back when it lets go.
      std::lock_guard lock(send_mu_);
      if (sending_) {
        pump_on_release_ = true;
        return;
      }
      sending_ = true;
    }
    bool idle = WriteQueued(over);
    ReleaseSend();
    // Outcomes go out, and the ended messages are freed, with no lock held.
    for (auto& [e, st] : over) {
      if (st) e->done(std::move(*st));
    }
    over.clear();
    if (!idle) return WaitForRoom(lr);
    std::lock_guard lock(out_mu_);
    if (queue_.empty()) {
      pumping_ = false;
      return;
    }
  }
}

bool StdioTransport::WriteQueued(Ended& over) {
  using State = outgoing::State;
  for (;;) {
    if (rest_owner_ != nullptr) {
      Result<bool> flushed = FlushRest(nullptr);
      if (flushed && !*flushed) return false;
    }
    std::shared_ptr<outgoing> e;
    {
      std::lock_guard lock(out_mu_);
      if (queue_.empty()) return rest_owner_ == nullptr;
      e = queue_.front();
    }
    auto pop = [&](std::optional<Status> outcome) {
      {
        // Unless the queue was closed meanwhile, `e` is still its first.
        std::lock_guard lock(out_mu_);
        if (!queue_.empty() && queue_.front() == e) queue_.pop_front();
      }
      over.emplace_back(std::move(e), std::move(outcome));
    };
    int s = State::kQueued;
    if (!e->state.compare_exchange_strong(s, State::kWriting)) {
      pop(std::nullopt);  // its context has ended it
      continue;
    }
    Result<Wrote> wrote = Write(nullptr, e->text, true);
    if (!wrote) {
      e->state.store(State::kEnded);
      pop(Status(Fail(wrote.error())));
      continue;
    }
    switch (*wrote) {
      case Wrote::kWhole:
        e->state.store(State::kEnded);
        pop(Status());
        continue;
      case Wrote::kNothing:
        s = State::kWriting;
        if (e->state.compare_exchange_strong(s, State::kQueued)) return false;
        e->state.store(State::kEnded);
        pop(Status(Fail(*e->ctx.Err())));
        continue;
      case Wrote::kBegun:
        s = State::kWriting;
        if (e->state.compare_exchange_strong(s, State::kBegun)) {
          rest_owner_ = e;
          pop(std::nullopt);
        } else {
          e->state.store(State::kEnded);
          pop(Status(Fail(e->Unfinished())));
        }
        return false;
    }
  }
}

Error StdioTransport::QueueEnd() {
  std::lock_guard lock(send_mu_);
  if (write_failure_) return *write_failure_;
  return Error("write: file already closed");
}

void StdioTransport::CloseQueue() {
  Error why = QueueEnd();
  std::deque<std::shared_ptr<outgoing>> queued;
  {
    std::lock_guard lock(out_mu_);
    out_closed_ = true;
    queued.swap(queue_);
  }
  for (auto& e : queued) {
    if (e->End(outgoing::kQueued)) e->done(Fail(why));
  }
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
  bool queued;
  {
    std::lock_guard lock(out_mu_);
    queued = !queue_.empty();
  }
  // What waits in the queue goes first.
  if (queued) {
    ReleaseSend();
    return 0;
  }
  // A group of at most kWholeWrite bytes leaves whole or not at all (see
  // there), and is never left half-written for someone to finish by
  // waiting.
  size_t sent = 0;
  std::string joined;
  std::optional<Error> failure;
  while (sent < messages.size()) {
    size_t end = sent;
    size_t size = 0;
    while (end < messages.size() && size + messages[end].json.size() + 1 <= kWholeWrite) {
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
    Result<Wrote> wrote = Write(nullptr, text);
    if (!wrote) failure = wrote.error();
    if (!wrote || *wrote == Wrote::kNothing) break;
    sent = end;
  }
  ReleaseSend();
  if (failure && sent == 0) return Fail(*failure);
  return sent;
}

void StdioTransport::WriteFailed(const Error& failure) {
  {
    std::lock_guard lock(send_mu_);
    write_failure_ = failure;
  }
  // The child no longer reads: the session is over, tell the reader.
  StopReading();
}

Result<std::string> StdioTransport::Finish() {
  auto last = stream_.Finish();
  if (!last) return Fail(last.error());
  if (*last) return std::move(**last);
  return Fail(kEndOfStream);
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
  {
    std::lock_guard lock(out_mu_);
    out_closed_ = true;
  }
  StopSending();
  (void)AcquireSend(Context::Background());
  AbandonWrite();
  Status closed_stdin = process_->CloseStdin();
  // The rest of a queued message can never follow now.
  if (rest_owner_ != nullptr) {
    rest_done_.emplace_back(std::move(rest_owner_), Fail("write: file already closed"));
  }
  ReleaseSend();

  Status result = StopChild();
  // The reader keeps draining the output until here; a grandchild may hold
  // the pipe open, so end it explicitly.
  StopReading();
  if (loop_reader_ != nullptr) {
    std::unique_lock lock(loop_reader_->mu);
    loop_reader_->cv.wait(lock, [&] { return loop_reader_->done; });
  }
  // Nothing writes the queue any more.
  CloseQueue();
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
  // Set up on the loop's thread, which alone uses the handles after.
  loop_->Post([this, lr] { SubscribeOnLoop(lr); });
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
                            OnRead(lr, n, err);
                          });
}

void StdioTransport::OnRead(const std::shared_ptr<loopReader>& lr, size_t n,
                            const boost::system::error_code& err) {
  // A pipe whose writers have all gone: the end on POSIX systems, a broken
  // pipe on Windows.
  if (err == boost::asio::error::eof || err == boost::asio::error::broken_pipe) {
    return EndOfOutput(lr);
  }
  // A read cancelled by the child's exit resumes with its count.
  if (err && err != boost::asio::error::operation_aborted) {
    return EndOnLoop(lr, internal::PipeError("read", err.value()));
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
  NoteExit();
  // The read under way may ask for more than that; it comes back cancelled
  // (or with what it had already read, which is not in the count) and the
  // next one is bounded.
  if (lr->reading) lr->io->out.cancel();
}

void StdioTransport::OnStop(const std::shared_ptr<loopReader>& lr) {
  // Close ends the reading as it ends Receive; so does a write that found
  // the child's input broken, with that failure.
  std::optional<Error> failure;
  {
    std::lock_guard lock(send_mu_);
    failure = write_failure_;
  }
  StopOnLoop(lr, failure ? *failure : Error(kEndOfStream));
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
  // Pending reads come back cancelled, and find the reading ended.
  lr->ForgetReading();
  if (end) (void)sink_(Fail(std::move(*end)));
}

void StdioTransport::StopOnLoop(const std::shared_ptr<loopReader>& lr, std::optional<Error> end) {
  EndOnLoop(lr, std::move(end));
  if (lr->over) return;
  lr->over = true;
  lr->Forget();
  // Nothing writes the queue any more: what waits in it, and what comes
  // later, ends now (a failed write, the close) rather than with its context.
  CloseQueue();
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
