// The engine of call mode: reads input lines, runs each valid batch on a task
// of its own, and writes exactly one output line per non-empty input line,
// in input order, whatever order the batches finish in.
//
// Reading, running and writing overlap, bounded by fifoCap: at most fifoCap
// lines wait for their turn (and one more is being written); while that many
// wait, no further input is read.
//
// Given an event loop (base/loop.h), Run runs it whenever it would wait, so
// that the replies of servers read on the loop are handled on Run's own
// thread.
//
// A Pipeline runs once. Run belongs to one thread; the Caller is called from
// many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/loop.h"
#include "logging/logger.h"
#include "pipeline/batch.h"
#include "pipeline/caller.h"
#include "pipeline/reader.h"
#include "pipeline/writer.h"

namespace tavrik::pipeline {

// The queue depth call mode runs with.
inline constexpr size_t DefaultFIFOCap = 64;

struct RunResult {
  // An input line got an error line, reading failed other than at the end of
  // input, or writing failed.
  bool internalErr = false;
  // The run was cancelled before the input ended, or while the last lines
  // were being finished.
  bool dropped = false;
};

class Pipeline {
 public:
  // `r`, `w` and `caller` are not owned and must outlive Run. `timeoutFor`
  // may be empty (every call gets DefaultTimeout); `logger` may be null (no
  // diagnostics, nothing masked). `loop` may be null.
  Pipeline(io::Reader& r, io::Writer& w, Caller& caller, TimeoutFunc timeoutFor,
           logging::Logger* logger, size_t fifoCap, Loop* loop = nullptr);

  // Processes the whole input: stops reading at its end, at a read failure
  // (logged as "reading input: <failure>"), or at the first line after `ctx`
  // is cancelled. Returns once every line read has been written, or dropped
  // after a write failure.
  RunResult Run(const Context& ctx);

  // `text` with the logger's secrets masked.
  std::string redact(std::string_view text) const;

 private:
  // Logs "line <n>: <message>" and fills the slot with the error line.
  void emitError(const ResultSlot& slot, int64_t lineNo,
                 std::string_view message);

  io::Reader& r_;
  io::Writer& w_;
  Caller& caller_;
  TimeoutFunc timeoutFor_;
  logging::Logger* logger_;
  size_t fifoCap_;
  Loop* loop_;
  RedactFunc redact_;
};

inline Pipeline NewPipeline(io::Reader& r, io::Writer& w, Caller& caller,
                            TimeoutFunc timeoutFor, logging::Logger* logger,
                            size_t fifoCap) {
  return Pipeline(r, w, caller, std::move(timeoutFor), logger, fifoCap);
}

}  // namespace tavrik::pipeline
