#include "pipeline/pipeline.h"

#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/strings.h"
#include "protocol/input.h"
#include "protocol/output.h"

namespace tavrik::pipeline {

namespace {
constexpr std::string_view kLineTooLong = "input line exceeds 16 MiB limit";
}  // namespace

Pipeline::Pipeline(io::Reader& r, io::Writer& w, Caller& caller,
                   TimeoutFunc timeoutFor, logging::Logger* logger,
                   size_t fifoCap, Loop* loop)
    : r_(r),
      w_(w),
      caller_(caller),
      timeoutFor_(std::move(timeoutFor)),
      logger_(logger),
      fifoCap_(fifoCap),
      loop_(loop),
      // Bound to the logger, not to this object, so that a moved Pipeline
      // keeps a valid one.
      redact_([logger](std::string_view text) {
        return logger != nullptr ? logger->Redact(text) : std::string(text);
      }) {}

std::string Pipeline::redact(std::string_view text) const {
  return redact_(text);
}

void Pipeline::emitError(const ResultSlot& slot, int64_t lineNo,
                         std::string_view message) {
  // The diagnostic is masked by the logger; the error line carries the
  // message as it is.
  if (logger_ != nullptr) {
    logger_->Errorf(StrCat("line ", lineNo, ": ", message));
  }
  auto line = protocol::MarshalErrorLine(lineNo, message);
  (void)slot->TrySend(line ? std::move(*line)
                           : std::string(protocol::kFallbackErrorLine));
}

RunResult Pipeline::Run(const Context& ctx) {
  LineReader reader(r_, loop_);
  OrderedWriter writer(w_, fifoCap_, loop_);
  bool failed = false;
  bool cancelled = false;
  // The requests of the lines at hand leave together, when the reader next
  // refills its buffer (or would wait for input), and so do the wake-ups of
  // the writer for the lines they fill.
  DeferScope deferring;

  for (;;) {
    // Cancellation is seen only here: a read that waits for input is not
    // interrupted, and a line it returns is still run.
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    auto line = reader.Next();
    if (!line) {
      if (!Is(line.error(), io::kEOF)) {
        if (logger_ != nullptr) {
          logger_->Errorf(StrCat("reading input: ", line.error().message()));
        }
        failed = true;
      }
      break;
    }

    // The slot fixes the line's place in the output before any work on it.
    ResultSlot slot = NewResultSlot();
    writer.Enqueue(slot);
    if (line->tooLong) {
      emitError(slot, line->lineNo, kLineTooLong);
      failed = true;
      continue;
    }
    auto calls = protocol::ParseBatch(line->bytes);
    if (!calls) {
      emitError(slot, line->lineNo, calls.error().message());
      failed = true;
      continue;
    }
    // The calls use this Pipeline's redact_ only until they fill the slot,
    // and Run does not return before the writer has taken every slot.
    startBatch(ctx, caller_, std::move(*calls), timeoutFor_, redact_,
               std::move(slot));
  }

  // Close waits for every line, and what is still deferred may fill one.
  FlushDeferred();
  Status written = writer.Close();
  return RunResult{failed || !written, cancelled || ctx.Done()};
}

}  // namespace tavrik::pipeline
