// The event loop of call mode.
//
// One thread, the one that reads the program's input, does the call path's
// work: it parses a line, routes its calls, writes their requests to the
// servers' pipes (what a full pipe cannot take waits in that server's
// queue and is written here as the pipe drains), reads the replies, matches
// them to their calls, renders the results and hands the finished lines to
// the output writer. It does so
// by running this loop whenever it would otherwise wait: for input, for room
// among the lines in flight, for the last lines to be written. While the
// loop runs, the replies of every stdio server are read and handled on this
// same thread, so a call crosses no thread between its line and its result,
// and a burst of lines costs one read, one write per server and one hand-off
// to the writer instead of a wake-up per call.
//
// What cannot wait on the loop stays off it: the output writer (standard
// output may block; lines that all finish after the input has ended are
// written by this thread, which then has nothing else to do), HTTP servers
// (each one's libcurl thread reads every exchange as it arrives and hands
// the messages straight to the session's thread-safe entry points; no
// request or stream holds a thread while it waits), connecting a server (spawning and the
// handshake's wait run on a task, which then sends the calls that waited
// for it; the handshake's reply is read here), and the signal watcher. Once
// the input is done, this thread keeps running the loop while a lone server
// is stopped; with several, the loop moves to a thread of its own for the
// close. Either way servers' output keeps being drained while they stop.
//
// Built on Boost.Asio's io_context: epoll here and an I/O completion port on
// Windows, with the same handlers for the servers' pipes on both (a stream
// descriptor or a stream handle read with async_read_some). The program's
// own input is the one platform part (loop-posix.cc, loop-win32.cc): on
// POSIX systems the loop watches it for readiness; on Windows, where it may
// be a console, a file or an anonymous pipe, none of which a completion port
// can wait on, one thread reads it in chunks and hands each to the loop.
//
// Thread-safety: Post and Wake from any thread; the rest from the thread
// that runs the loop (one at a time).
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/io.h"

namespace boost::asio {
class io_context;
}

namespace tavrik {

class Loop {
 public:
  Loop();
  // Stops a background runner. Handlers still queued are dropped.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& io();

  // Runs `fn` on the loop's thread, later. Any thread.
  void Post(std::function<void()> fn);
  // Makes a RunUntil that is waiting look at its condition again. Any
  // thread.
  void Wake();

  // Runs the handlers that are ready, without waiting.
  void Poll();
  // Runs handlers, waiting for them, until `done` holds. What the thread
  // has deferred (base/defer.h) is flushed before each wait.
  void RunUntil(const std::function<bool()>& done);

  // Reads at most `n` bytes of `fd` into `buf` as io::FdReader does, but
  // runs the loop while no input is at hand instead of blocking in the
  // read. The descriptor's blocking mode is left as it is (it is shared
  // with whoever started us). On Windows one thread of the loop's reads
  // the handle ahead, by at most one chunk of 64 KiB; the end of the
  // stream (a broken pipe, a read of nothing) is kEOF, for good.
  Result<size_t> ReadInput(io::NativeHandle fd, char* buf, size_t n);

  // Runs the loop on a thread of its own until StopBackground; nothing else
  // may run it meanwhile. Fails when no thread can be made.
  Status RunInBackground();
  void StopBackground();
  // Whether a background thread runs the loop. Its owner's thread only.
  bool InBackground() const { return background_.joinable(); }

 private:
  // The io_context (loop.cc).
  struct impl;
  // The program's input as this platform reads it (loop-<platform>.cc).
  struct input;
  struct inputDeleter {
    void operator()(input* in) const;
  };

  std::unique_ptr<impl> impl_;
  // Declared after impl_: it may hold I/O objects of the io_context, and
  // goes first.
  std::unique_ptr<input, inputDeleter> input_;
  std::thread background_;
};

}  // namespace tavrik
