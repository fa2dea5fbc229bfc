// The ordered writer: output lines in input order, whatever order they are
// finished in.
//
// Each input line reserves its place by enqueueing a result slot before any
// work on it starts; a writer thread takes the slots in that order, waits for
// each to be filled, and writes and flushes its line. After the first write
// failure nothing more is written, but every slot is still taken and
// emptied, so no producer ever waits on a writer that has stopped.
//
// Enqueue and Close belong to one thread (the reading loop); slots may be
// filled from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "base/io.h"

namespace tavrik::pipeline {

// One line's finished output (without its line ending), sent exactly once.
// Its room for that one value means the producer never waits.
using ResultSlot = std::shared_ptr<Channel<std::string>>;
inline ResultSlot NewResultSlot() {
  return std::make_shared<Channel<std::string>>(1);
}

class OrderedWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Starts the writer thread over `w` (not owned; must outlive Close). At most
  // `fifoCap` slots wait in the queue, one more is being written.
  OrderedWriter(io::Writer& w, size_t fifoCap);
  // Closes if Close has not been called.
  ~OrderedWriter();
  OrderedWriter(const OrderedWriter&) = delete;
  OrderedWriter& operator=(const OrderedWriter&) = delete;

  // Appends `slot`, waiting while the queue is full.
  void Enqueue(ResultSlot slot);

  // Stops taking slots, waits until every queued line has been written (or
  // dropped after a failure), and returns the first write or flush failure.
  Status Close();

 private:
  void run();

  io::Writer& w_;
  Channel<ResultSlot> fifo_;
  std::optional<Error> err_;  // Written by the writer thread; read after join.
  std::jthread thread_;       // Its end is the "done" signal.
};

}  // namespace tavrik::pipeline
