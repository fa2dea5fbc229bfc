// The stdio transport: a child process spoken to over its standard input
// (one JSON text and "\n" per message) and standard output (a stream of JSON
// values, see value_stream.h).
//
// Closing runs the close sequence: close the child's input, wait up to the
// grace for it to exit, send SIGTERM and wait again, send SIGKILL and wait
// again; the close then reports the child's exit result ("exit status 3",
// "signal: killed") or "unresponsive subprocess". Windows has no SIGTERM
// step: a child still running after the first wait is killed, and reads
// "exit status 1".
//
// Given an event loop, the child's output is read on the loop and handed to
// a subscriber (Subscribe); otherwise one reader thread calls Receive. No
// send ever waits on the loop's thread: TrySend and TrySendSome never wait.
//
// Thread-safe: any number of threads may Send at once (messages are written
// whole, one at a time).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/process.h"
#include "mcp/transport.h"
#include "mcp/value_stream.h"

namespace boost::system {
class error_code;
}

namespace tavrik::mcp {

class StdioTransport final : public Transport {
 public:
  // `grace` is each wait of the close sequence. With `loop` (not owned; it
  // must outlive the transport) the output can be read on it.
  StdioTransport(Command cmd, Clock::duration grace, Loop* loop = nullptr);
  ~StdioTransport() override;

  // Starts the child. Fails with the process layer's start error.
  Status Start(const Context& ctx) override;
  // Writes the message and "\n" in one write when the pipe has room. A
  // context that ends before the first byte fails the send with its own
  // error; one that ends after it fails the send with that error wrapped
  // ("write: message left unfinished: ..."), and the rest of the message is
  // written ahead of the next one, so the stream never carries two messages
  // interleaved and a server that stops reading never holds a sender past
  // its context. Fails with "write: broken pipe" when the child has closed
  // its input, which also ends Receive with that error.
  Status Send(const Context& ctx, const Message& message) override;
  // Send, but only when the message fits the pipe's atomic write size, no
  // other send is under way and the pipe has room for it at once. (On
  // Windows a write the pipe cannot take at once is left under way and
  // counts as sent: it leaves whole, ahead of the next one.)
  Result<bool> TrySend(const Message& message) override;
  // Writes the messages in groups of at most PIPE_BUF bytes (64 KiB on
  // Windows), each group in one write that leaves whole or not at all.
  Result<size_t> TrySendSome(std::span<const Message> messages) override;
  bool OneAtATime() const override { return true; }
  // The next value of the child's output; kEndOfStream at its end; framing
  // faults as ValueStream reports them. The output ends when the child
  // exits, once what it wrote before has been read, even if a process it
  // left behind still holds the pipe open.
  Result<std::string> Receive() override;
  Result<std::optional<std::string>> ReceiveReady() override;
  // Reads the output on the loop, when there is one. The stream ends as
  // Receive's does.
  bool Subscribe(MessageSink sink) override;
  // The close sequence. Returns the same result when called again.
  Status Close() override;

 private:
  bool AcquireSend(const Context& ctx);
  void ReleaseSend();
  // Writes what an earlier message left, then `text` and "\n", under the
  // send turn. It waits for room until `ctx` ends; with no `ctx` it does
  // not wait and returns false instead, having written nothing of `text` (a
  // message begun without `ctx` is finished). A context that ends once the
  // message is begun leaves the rest to go first next time, and fails with
  // its error wrapped ("write: message left unfinished: ...").
  Result<bool> Write(const Context* ctx, std::string_view text);
  // Records a write's failure, with which every later send fails and the
  // reading ends.
  void WriteFailed(const Error& failure);
  // Platform parts (stdio_transport-<platform>.cc):
  // Makes ready what Start needs before the child runs.
  Status OpenSignals();
  // Makes our ends of the child's pipes ready for the reading and writing.
  void PreparePipes();
  // Makes a send that waits for room give up (Close).
  void StopSending();
  // Ends Receive and the reading on the loop (Close, a write that failed).
  void StopReading();
  // Called under the send turn just before the child's input is closed:
  // a write still under way is given up.
  void AbandonWrite();
  // Notes the child's exit: what its output holds now is all that is left.
  void NoteExit();
  Status StopChild();

  // The reading on the loop; see the .cc file.
  struct loopReader;
  // Starts the reading on the loop, on the loop's thread (platform part).
  void SubscribeOnLoop(const std::shared_ptr<loopReader>& lr);
  void ArmRead(const std::shared_ptr<loopReader>& lr);
  void OnRead(const std::shared_ptr<loopReader>& lr, size_t n,
              const boost::system::error_code& err);
  void OnExit(const std::shared_ptr<loopReader>& lr);
  void OnStop(const std::shared_ptr<loopReader>& lr);
  // Hands the last value, if any, and the end to the subscriber.
  void EndOfOutput(const std::shared_ptr<loopReader>& lr);
  // Hands `end` (if any) to the subscriber as the stream's last word and
  // stops reading; on the loop's thread.
  void EndOnLoop(const std::shared_ptr<loopReader>& lr, std::optional<Error> end);
  // What the stream's end comes to once all that was read is handed over.
  Result<std::string> Finish();

  const Command cmd_;
  const Clock::duration grace_;
  std::unique_ptr<Process> process_;
  // What the platform part keeps: the stop signals, the write under way.
  struct platform;
  std::unique_ptr<platform> platform_;

  std::mutex send_mu_;
  std::condition_variable send_cv_;
  bool sending_ = false;                // Guarded by send_mu_.
  std::optional<Error> write_failure_;  // Guarded by send_mu_.

  ValueStream stream_;  // only the reader thread touches it
  // Once the child has exited: the output still to be read before the
  // stream counts as ended. Only the reader thread touches them.
  bool child_exited_ = false;
  size_t left_after_exit_ = 0;

  std::mutex close_mu_;
  std::optional<Status> close_result_;  // Guarded by close_mu_.

  Loop* const loop_;
  MessageSink sink_;  // only the loop's thread calls it
  std::shared_ptr<loopReader> loop_reader_;
};

}  // namespace tavrik::mcp
