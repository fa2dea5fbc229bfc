// The ordered writer: output lines in input order, whatever order they are
// finished in.
//
// Each input line reserves its place by enqueueing a result slot before any
// work on it starts; a writer thread takes the slots in that order, waits for
// each to be filled, and writes and flushes its line. After the first write
// failure nothing more is written, but every slot is still taken and
// emptied, so no producer ever waits on a writer that has stopped.
//
// Hand-overs cost a wake-up only when the other side sleeps: filling a slot
// the writer is not waiting for touches no lock, and nobody is woken while
// holding the lock the woken thread needs first.
//
// Lines that are complete when the writer comes to them share one write; no
// line waits for one that is not.
//
// Enqueue and Close belong to one thread (the reading loop); slots may be
// filled from any thread. Given an event loop, that thread runs it while it
// waits for room or for the last lines, and the writer thread starts only
// when a line is finished, or room is needed, while the input goes on: a
// short run, whose lines finish after its input has ended, writes them from
// the closing thread and starts no thread for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/io.h"
#include "base/loop.h"

namespace tavrik::pipeline {

namespace writer_internal {
struct queue;
}

// One line's finished output (without its line ending), sent exactly once
// and taken exactly once. Sending never waits.
class LineSlot {
 public:
  LineSlot() = default;
  LineSlot(const LineSlot&) = delete;
  LineSlot& operator=(const LineSlot&) = delete;

  // Fills the slot; false when it was already filled. Thread-safe.
  bool TrySend(std::string line);
  // The line, once filled and not yet taken.
  std::optional<std::string> TryRecv();

 private:
  friend class OrderedWriter;
  enum State { kEmpty, kFilling, kFull, kTaken };
  std::atomic<int> state_{kEmpty};
  std::string line_;  // written before kFull, read after it
  // The writer's queue, set when the slot is enqueued (before it can be
  // filled); keeps what a filler signals alive.
  std::shared_ptr<writer_internal::queue> queue_;
};

using ResultSlot = std::shared_ptr<LineSlot>;
inline ResultSlot NewResultSlot() { return std::make_shared<LineSlot>(); }

class OrderedWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  // A writer over `w` (not owned; must outlive Close). At most `fifoCap`
  // slots wait in the queue, one more is being written. `loop` may be null;
  // without one the writer thread starts here.
  OrderedWriter(io::Writer& w, size_t fifoCap, Loop* loop = nullptr);
  // Closes if Close has not been called.
  ~OrderedWriter();
  OrderedWriter(const OrderedWriter&) = delete;
  OrderedWriter& operator=(const OrderedWriter&) = delete;

  // Appends `slot`, waiting while the queue is full. The slot must not have
  // been filled yet.
  void Enqueue(ResultSlot slot);

  // Stops taking slots, waits until every queued line has been written (or
  // dropped after a failure), and returns the first write or flush failure.
  Status Close();

 private:
  friend class LineSlot;
  // Starts the writer thread unless it runs. Under the queue's lock, before
  // it is closed.
  void start();
  // Closing without a writer thread: runs the loop until each line is
  // there and writes it, while every line after it is there too. False
  // when the writer thread has taken over the rest.
  bool writeAll();
  void run();
  // The next slot, or nullptr once closed and drained.
  ResultSlot next();
  // The slot's line, once it is filled.
  std::string await(LineSlot& slot);
  // Whether the next slot's line is already there.
  bool nextFilled();

  io::Writer& w_;
  const size_t cap_;
  std::shared_ptr<writer_internal::queue> q_;
  std::optional<Error> err_;  // Written by the writer thread; read after join.
  std::jthread thread_;       // Its end is the "done" signal.
  bool closed_ = false;       // Close has been called.
};

}  // namespace tavrik::pipeline
