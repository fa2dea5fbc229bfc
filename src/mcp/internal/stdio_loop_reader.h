// The stdio transport's reading on the loop, shared by its platform parts
// (stdio_transport-posix.cc, stdio_transport-win32.cc) and the handlers they
// have in common (stdio_transport.cc).
#pragma once

#include <boost/asio/io_context.hpp>
#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "mcp/stdio_transport.h"

namespace tavrik::mcp {

// The child's output read on the loop, and the queued messages written
// there. A read is under way until the stream ends. Once the child has
// exited only what it left in the pipe is read; Close and a failed write
// end the stream through the transport's stop signal, as they end Receive,
// and with it the writing, which outlives an output that ended first. The
// handlers hold this, not the transport: once it is over they touch
// nothing else, and the transport may be gone.
struct StdioTransport::loopReader {
  // The child's output, the child's exit, the stop signal, and what tells
  // that the child's input has room for the queued messages (an epoll set
  // watching it here; the event of the write under way on Windows). Made and
  // dropped on the loop's thread (SubscribeOnLoop, Forget): the reader may
  // outlive the loop (a session dropped last by a closing task), and must
  // then hold nothing of it.
  struct streams {
    explicit streams(boost::asio::io_context& io) : out(io), exit(io), stop(io), room(io) {}
#ifdef _WIN32
    boost::asio::windows::stream_handle out;
    boost::asio::windows::object_handle exit;
    boost::asio::windows::object_handle stop;
    boost::asio::windows::object_handle room;
#else
    boost::asio::posix::stream_descriptor out;
    boost::asio::posix::stream_descriptor exit;
    boost::asio::posix::stream_descriptor stop;
    boost::asio::posix::stream_descriptor room;
#endif
  };
  std::optional<streams> io;
  // Lets go of them without touching what the transport owns; waits
  // under way come back cancelled. The loop's thread only.
  void Forget();
  // The same for the output and the exit alone.
  void ForgetReading();

  // The loop's thread only.
  bool ended = false;  // the reading
  bool over = false;   // the reading and the writing
  bool reading = false;
  // The read under way was started after the child's exit, so what it
  // takes counts against what the child left.
  bool counted = false;

  // Close waits for it to be over.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // Guarded by mu.
};

namespace internal {

// What one read asks for at least; results of many megabytes arrive in a
// growing buffer, not in pieces of this size.
inline constexpr size_t kReadChunk = 64 << 10;

// The most bytes of messages one write may carry and still leave whole or
// not at all: PIPE_BUF on POSIX systems, where a larger write to a full pipe
// may leave part; on Windows a write that the pipe cannot take at once stays
// under way until it has left whole, so any size would do, and this only
// bounds what one such write holds.
extern const size_t kWholeWrite;

// "<op>: <the system's text for `code`>", the code as the platform's pipe
// calls report it (errno, or a Windows error code); a closed pipe reads
// "broken pipe" everywhere.
Error PipeError(std::string_view op, int code);

}  // namespace internal

}  // namespace tavrik::mcp
