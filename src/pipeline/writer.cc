#include "pipeline/writer.h"

#include <cstring>
#include <utility>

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

OrderedWriter::OrderedWriter(io::Writer& w, size_t fifoCap)
    : w_(w), fifo_(fifoCap), thread_([this] { run(); }) {}

OrderedWriter::~OrderedWriter() {
  if (thread_.joinable()) (void)Close();
}

void OrderedWriter::Enqueue(ResultSlot slot) {
  // Fails only once closed, which only this same thread does.
  (void)fifo_.Send(std::move(slot));
}

Status OrderedWriter::Close() {
  fifo_.Close();
  if (thread_.joinable()) thread_.join();
  if (err_) return Fail(*err_);
  return {};
}

void OrderedWriter::run() {
  BufferedWriter out(w_);
  for (;;) {
    auto slot = fifo_.Recv();
    if (!slot) break;  // Closed and drained.
    // Every slot is filled exactly once, by the reading loop or the line's
    // batch, so this wait always ends.
    auto line = (*slot)->Recv();
    if (!line || err_) continue;
    Status st = out.Write(*line);
    if (st) st = out.Write("\n");
    if (st) st = out.Flush();
    if (!st) err_ = st.error();
  }
  if (!err_) {
    if (auto st = out.Flush(); !st) err_ = st.error();
  }
}

}  // namespace tavrik::pipeline
