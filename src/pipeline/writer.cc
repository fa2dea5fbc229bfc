#include "pipeline/writer.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/defer.h"

namespace tavrik::pipeline {

namespace {

// The output buffer: a short line and its line feed leave in one write; a
// line larger than the buffer goes out directly, never copied.
class BufferedWriter {
 public:
  explicit BufferedWriter(io::Writer& w) : w_(w) {}

  Status Write(std::string_view data) {
    if (data.size() > sizeof buf_ - n_) {
      if (auto st = Flush(); !st) return st;
      if (data.size() >= sizeof buf_) return w_.Write(data);
    }
    std::memcpy(buf_ + n_, data.data(), data.size());
    n_ += data.size();
    return {};
  }

  Status Flush() {
    if (n_ == 0) return {};
    std::string_view pending(buf_, n_);
    n_ = 0;
    return w_.Write(pending);
  }

 private:
  io::Writer& w_;
  char buf_[OrderedWriter::kBufferSize];
  size_t n_ = 0;
};

}  // namespace

namespace writer_internal {

// What the reading loop, the writer thread and the slots' fillers share.
// Every wake-up is made after the lock is released, so the woken thread
// never wakes only to wait for it.
struct queue {
  std::mutex mu;
  std::condition_variable writer_cv;  // the writer sleeps for a slot or a line
  std::condition_variable reader_cv;  // Enqueue sleeps for room
  std::deque<ResultSlot> fifo;        // Guarded by mu.
  bool closed = false;                // Guarded by mu.
  bool writer_waiting = false;        // Guarded by mu. For fifo or closed.
  bool reader_waiting = false;        // Guarded by mu.
  // The slot whose line the writer sleeps for, if any. The writer sets it
  // before its last look at the slot, and a filler looks at it after
  // filling: so either the writer sees the line or the filler sees it
  // waiting.
  std::atomic<const LineSlot*> awaited{nullptr};
  // Where the reading loop waits, when it runs an event loop.
  Loop* loop = nullptr;
  std::atomic<bool> done{false};  // the writer has finished
  // Whether the writer thread runs. With an event loop it starts only once
  // a line must be written while the input goes on; a run whose lines all
  // finish after its input has ended writes them from the closing thread.
  // Set under mu, before `closed`.
  std::atomic<bool> started{false};
  OrderedWriter* owner = nullptr;  // starts the thread; lives until closed
};

}  // namespace writer_internal

bool LineSlot::TrySend(std::string line) {
  int expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kFilling,
                                      std::memory_order_acquire)) {
    return false;
  }
  line_ = std::move(line);
  state_.store(kFull, std::memory_order_seq_cst);
  if (queue_ == nullptr) return true;
  if (!queue_->started.load(std::memory_order_acquire)) {
    // The first line finished while the input goes on needs the writer.
    std::lock_guard lock(queue_->mu);
    if (!queue_->closed) queue_->owner->start();
  }
  if (queue_->awaited.load(std::memory_order_seq_cst) == this) {
    // A filler busy with a burst of lines wakes the writer once, at the end
    // of it, rather than for each line.
    Defer([q = queue_] {
      bool closer;
      {
        // Taking the lock once orders this wake-up after the writer's last
        // look under it.
        std::lock_guard lock(q->mu);
        closer = !q->started.load(std::memory_order_relaxed);
      }
      // Without a writer thread, the closing thread waits on the loop.
      if (closer) {
        q->loop->Wake();
      } else {
        q->writer_cv.notify_one();
      }
    });
  }
  return true;
}

std::optional<std::string> LineSlot::TryRecv() {
  int expected = kFull;
  if (!state_.compare_exchange_strong(expected, kTaken,
                                      std::memory_order_acquire)) {
    return std::nullopt;
  }
  return std::move(line_);
}

OrderedWriter::OrderedWriter(io::Writer& w, size_t fifoCap, Loop* loop)
    : w_(w),
      cap_(fifoCap == 0 ? 1 : fifoCap),
      q_(std::make_shared<writer_internal::queue>()) {
  q_->loop = loop;
  q_->owner = this;
  if (loop == nullptr) {
    thread_ = std::jthread([this] { run(); });
    q_->started.store(true, std::memory_order_release);
  }
}

OrderedWriter::~OrderedWriter() {
  if (!closed_) (void)Close();
}

void OrderedWriter::start() {
  if (q_->started.load(std::memory_order_relaxed)) return;
  try {
    thread_ = std::jthread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the closing thread writes every line instead,
    // only later.
    return;
  }
  q_->started.store(true, std::memory_order_release);
}

void OrderedWriter::Enqueue(ResultSlot slot) {
  slot->queue_ = q_;
  bool wake;
  {
    std::unique_lock lock(q_->mu);
    if (q_->fifo.size() >= cap_ && !q_->closed) {
      // What this thread deferred may be what fills the slot the writer
      // waits for.
      lock.unlock();
      FlushDeferred();
      lock.lock();
    }
    // The writer thread makes room. Without one to be had, the queue
    // outgrows its bound rather than wait for room that never comes.
    if (q_->fifo.size() >= cap_ && !q_->closed) start();
    while (q_->fifo.size() >= cap_ && !q_->closed &&
           q_->started.load(std::memory_order_relaxed)) {
      q_->reader_waiting = true;
      if (q_->loop == nullptr) {
        q_->reader_cv.wait(lock);
        continue;
      }
      lock.unlock();
      q_->loop->RunUntil([this] {
        std::lock_guard room(q_->mu);
        return q_->fifo.size() < cap_ || q_->closed;
      });
      lock.lock();
    }
    // Only this same thread closes the queue.
    if (q_->closed) return;
    q_->fifo.push_back(std::move(slot));
    wake = std::exchange(q_->writer_waiting, false);
  }
  if (wake) q_->writer_cv.notify_one();
}

Status OrderedWriter::Close() {
  closed_ = true;
  bool wake;
  bool started;
  {
    std::lock_guard lock(q_->mu);
    q_->closed = true;
    wake = std::exchange(q_->writer_waiting, false);
    started = q_->started.load(std::memory_order_relaxed);
  }
  if (wake) q_->writer_cv.notify_one();
  if (!started && writeAll()) {
    if (err_) return Fail(*err_);
    return {};
  }
  // The last lines may wait for replies that the loop reads.
  if (q_->loop != nullptr) {
    q_->loop->RunUntil([this] { return q_->done.load(std::memory_order_acquire); });
  }
  if (thread_.joinable()) thread_.join();
  if (err_) return Fail(*err_);
  return {};
}

ResultSlot OrderedWriter::next() {
  ResultSlot slot;
  bool wake;
  {
    std::unique_lock lock(q_->mu);
    while (q_->fifo.empty() && !q_->closed) {
      q_->writer_waiting = true;
      q_->writer_cv.wait(lock);
    }
    if (q_->fifo.empty()) return nullptr;  // Closed and drained.
    slot = std::move(q_->fifo.front());
    q_->fifo.pop_front();
    wake = std::exchange(q_->reader_waiting, false);
  }
  if (wake) {
    if (q_->loop != nullptr) {
      q_->loop->Wake();
    } else {
      q_->reader_cv.notify_one();
    }
  }
  return slot;
}

std::string OrderedWriter::await(LineSlot& slot) {
  if (auto line = slot.TryRecv()) return std::move(*line);
  q_->awaited.store(&slot, std::memory_order_seq_cst);
  {
    std::unique_lock lock(q_->mu);
    q_->writer_cv.wait(lock, [&] {
      return slot.state_.load(std::memory_order_seq_cst) == LineSlot::kFull;
    });
  }
  q_->awaited.store(nullptr, std::memory_order_relaxed);
  return std::move(*slot.TryRecv());
}

void OrderedWriter::run() {
  BufferedWriter out(w_);
  while (ResultSlot slot = next()) {
    // Every slot is filled exactly once, by the reading loop or the line's
    // batch, so this wait always ends.
    std::string line = await(*slot);
    if (err_) continue;
    Status st = out.Write(line);
    if (st) st = out.Write("\n");
    if (st && !nextFilled()) st = out.Flush();
    if (!st) err_ = st.error();
  }
  if (!err_) {
    if (auto st = out.Flush(); !st) err_ = st.error();
  }
  q_->done.store(true, std::memory_order_release);
  if (q_->loop != nullptr) q_->loop->Wake();
}

bool OrderedWriter::writeAll() {
  // Nothing else touches the queue once it is closed without a writer.
  auto& fifo = q_->fifo;
  BufferedWriter out(w_);
  bool allFull = false;  // once so, for good
  while (!fifo.empty()) {
    LineSlot& head = *fifo.front();
    q_->awaited.store(&head, std::memory_order_seq_cst);
    q_->loop->RunUntil(
        [&] { return head.state_.load(std::memory_order_seq_cst) == LineSlot::kFull; });
    q_->awaited.store(nullptr, std::memory_order_relaxed);
    // A write may block. With a line still to come, whose call the loop
    // runs, the writer thread takes over, as it would have all along.
    allFull = allFull || std::all_of(fifo.begin(), fifo.end(), [](const ResultSlot& slot) {
                return slot->state_.load(std::memory_order_acquire) == LineSlot::kFull;
              });
    if (!allFull) {
      // What is buffered goes first.
      if (auto st = out.Flush(); !st && !err_) err_ = st.error();
      std::lock_guard lock(q_->mu);
      start();
      if (q_->started.load(std::memory_order_relaxed)) return false;
    }
    std::string line = std::move(*head.TryRecv());
    fifo.pop_front();
    if (err_) continue;
    Status st = out.Write(line);
    if (st) st = out.Write("\n");
    if (st && !(fifo.empty() || fifo.front()->state_.load() == LineSlot::kFull)) st = out.Flush();
    if (!st) err_ = st.error();
  }
  if (!err_) {
    if (auto st = out.Flush(); !st) err_ = st.error();
  }
  return true;
}

bool OrderedWriter::nextFilled() {
  std::lock_guard lock(q_->mu);
  return !q_->fifo.empty() &&
         q_->fifo.front()->state_.load(std::memory_order_acquire) == LineSlot::kFull;
}

}  // namespace tavrik::pipeline
