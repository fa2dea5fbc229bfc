#include "base/loop.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace tavrik {

namespace {

// What one read of the input asks for, and all that is ever read ahead.
constexpr size_t kInputChunk = 64 << 10;
// How long the loop's end keeps asking a blocked read to give up before
// leaving its thread to the process's exit.
constexpr int kCancelTries = 40;
constexpr DWORD kCancelWaitMs = 50;

}  // namespace

// The program's input may be a console, a file or an anonymous pipe: none of
// them opened for overlapped I/O, so no completion port can wait on it. One
// thread reads it with blocking reads, one chunk at a time, and wakes the
// loop when a chunk (or the end) is there; the next read starts once the
// loop has taken the whole chunk. The state is shared with that thread
// rather than owned by the loop: a read that the system will not cancel (a
// console may not) can outlast the loop, and then touches only this.
struct Loop::input {
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    io::NativeHandle handle = io::kNoHandle;
    Loop* loop = nullptr;  // Guarded by mu; nullptr once the loop goes.
    // The reading thread, once it may be inside a read (for cancelling it).
    HANDLE thread = nullptr;  // Guarded by mu.
    // Written by the reading thread only while !filled.
    std::vector<char> chunk = std::vector<char>(kInputChunk);
    bool filled = false;  // Guarded by mu: chunk[pos, len) is the loop's.
    size_t pos = 0;       // Guarded by mu.
    size_t len = 0;       // Guarded by mu.
    std::optional<Error> end;  // Guarded by mu: kEOF or the read's failure.

    ~shared() {
      if (thread != nullptr) CloseHandle(thread);
    }
  };

  std::shared_ptr<shared> s;
  std::thread reader;

  ~input();
  // Reads `s->handle` until its end or until the loop goes.
  static void Run(const std::shared_ptr<shared>& s);
};

void Loop::inputDeleter::operator()(input* in) const { delete in; }

void Loop::input::Run(const std::shared_ptr<shared>& s) {
  {
    std::lock_guard lock(s->mu);
    if (s->loop == nullptr) return;
    HANDLE self = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                        FALSE, DUPLICATE_SAME_ACCESS)) {
      s->thread = self;
    }
  }
  for (;;) {
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->loop == nullptr || !s->filled; });
      if (s->loop == nullptr) return;
    }
    Result<size_t> got = io::FdReader(s->handle).Read(s->chunk.data(), s->chunk.size());
    std::lock_guard lock(s->mu);
    if (s->loop == nullptr) return;
    if (got) {
      s->pos = 0;
      s->len = *got;
      s->filled = true;
    } else {
      s->end = got.error();
    }
    s->loop->Wake();
    if (s->end) return;
  }
}

Loop::input::~input() {
  HANDLE thread;
  {
    std::lock_guard lock(s->mu);
    s->loop = nullptr;
    thread = s->thread;
    s->cv.notify_all();
  }
  if (!reader.joinable()) return;
  // Without a handle the thread never began a read, and stops on its own.
  // Otherwise a read may be under way; it is asked to give up until it
  // does (a cancel that comes just before the read starts misses it).
  bool ended = thread == nullptr;
  for (int i = 0; i < kCancelTries && !ended; i++) {
    CancelSynchronousIo(thread);
    ended = WaitForSingleObject(thread, kCancelWaitMs) == WAIT_OBJECT_0;
  }
  if (ended) {
    reader.join();
  } else {
    // A read the system does not cancel: its thread ends with the
    // process, and until then touches only the shared state, which it
    // keeps alive.
    reader.detach();
  }
}

Result<size_t> Loop::ReadInput(io::NativeHandle fd, char* buf, size_t n) {
  if (input_ == nullptr || input_->s->handle != fd) {
    input_.reset();
    auto in = std::unique_ptr<input, inputDeleter>(new input);
    in->s = std::make_shared<input::shared>();
    in->s->handle = fd;
    in->s->loop = this;
    try {
      in->reader = std::thread(&input::Run, in->s);
    } catch (const std::system_error&) {
      // No thread to read ahead: read as a blocking reader would.
      return io::FdReader(fd).Read(buf, n);
    }
    input_ = std::move(in);
  }
  input::shared& s = *input_->s;
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.filled) {
        size_t take = std::min(n, s.len - s.pos);
        std::memcpy(buf, s.chunk.data() + s.pos, take);
        s.pos += take;
        if (s.pos == s.len) {
          s.filled = false;
          s.cv.notify_all();
        }
        return take;
      }
      if (s.end) return Fail(*s.end);
    }
    RunUntil([&s] {
      std::lock_guard lock(s.mu);
      return s.filled || s.end.has_value();
    });
  }
}

}  // namespace tavrik
