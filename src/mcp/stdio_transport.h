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
// a subscriber (Subscribe), and messages that cannot leave at once wait in
// an outgoing queue that the loop writes as the pipe takes them
// (SendAsync); otherwise one reader thread calls Receive. No send ever
// waits on the loop's thread: TrySend and TrySendSome never wait.
//
// Thread-safe: any number of threads may Send at once (messages are written
// whole, one at a time).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // Once subscribed to the loop: SendAsync queues the message for the loop
  // to write, and holds up no thread while the pipe is full.
  bool SendsAsync() const override { return loop_reader_ != nullptr; }
  // Queues the message behind those queued before it; TrySend and
  // TrySendSome send nothing while any waits. `done` gets what Send would
  // have returned: success once the message has left whole (on Windows,
  // once its write is under way), the context's error when it ends before
  // the first byte left, that error wrapped ("write: message left
  // unfinished: ...") when it ends with part of the message written, whose
  // rest then still leaves ahead of the next one; or the write's failure.
  // Without a subscription to the loop this is Send.
  void SendAsync(const Context& ctx, const Message& message, SendDone done) override;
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
  // Gives up the send turn, then completes the queued messages whose rest
  // the holder wrote, and hands the queue back to the loop if it had to
  // wait for the turn.
  void ReleaseSend();
  // How much of a message one Write sent.
  enum class Wrote { kNothing, kWhole, kBegun };
  // Writes what an earlier message left, then `text` and "\n", under the
  // send turn. It waits for room until `ctx` ends; with no `ctx` it does
  // not wait and returns kNothing instead, having written nothing of `text`
  // (a message begun without `ctx` is finished, unless `leave_rest`: its
  // rest then goes first next time, and it reads kBegun). A context that
  // ends once the message is begun leaves the rest to go first next time,
  // and fails with its error wrapped ("write: message left unfinished:
  // ...").
  Result<Wrote> Write(const Context* ctx, std::string_view text, bool leave_rest = false);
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
  // A message SendAsync queued; see the .cc file.
  struct outgoing;
  // Writes the queued messages while the pipe takes them, then waits for
  // room on the loop; on the loop's thread.
  void Pump(const std::shared_ptr<loopReader>& lr);
  // Sends as much of the queue as the pipe takes now, under the send turn;
  // what it takes off the queue goes to `over`, with the outcome to hand
  // over unless its context has had it already. False when it must wait
  // for room.
  using Ended = std::vector<std::pair<std::shared_ptr<outgoing>, std::optional<Status>>>;
  bool WriteQueued(Ended& over);
  // Has the loop call Pump once the child's input has room (platform part).
  void WaitForRoom(const std::shared_ptr<loopReader>& lr);
  // Writes what an earlier message left, under the send turn, waiting for
  // room as Write does: true once nothing is left. A queued message whose
  // rest this finishes, or fails to write, goes to rest_done_ (platform
  // part).
  Result<bool> FlushRest(const Context* ctx);
  // Takes no more messages into the queue, and ends those in it, with
  // QueueEnd's error.
  void CloseQueue();
  // The error of a message the queue can no longer send: the write's
  // failure, or "write: file already closed".
  Error QueueEnd();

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
  // The same, then stops the writing too, and lets Close go on.
  void StopOnLoop(const std::shared_ptr<loopReader>& lr, std::optional<Error> end);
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
  // The loop's writer found the turn taken, and gets it on release.
  bool pump_on_release_ = false;        // Guarded by send_mu_.
  // The queued message whose rest the platform part holds, and those whose
  // rest a holder of the turn has just finished. Owned by the holder of
  // the send turn.
  std::shared_ptr<outgoing> rest_owner_;
  std::vector<std::pair<std::shared_ptr<outgoing>, Status>> rest_done_;

  std::mutex out_mu_;
  std::deque<std::shared_ptr<outgoing>> queue_;  // Guarded by out_mu_.
  // A Pump is posted, running or waiting for room. Guarded by out_mu_.
  bool pumping_ = false;
  bool out_closed_ = false;  // Guarded by out_mu_.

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
