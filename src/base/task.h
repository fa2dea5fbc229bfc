// Short-lived tasks on reusable threads.
//
// Go() runs a function on a pool thread. The pool grows whenever every thread
// is busy, so a blocked task never starves another, and threads that stay idle
// retire. A burst of calls reuses threads instead of creating one each.
// TaskGroup waits for a set of tasks.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "base/error.h"

namespace tavrik {

// Runs `fn` on a pool thread. `fn` must not throw.
void Go(std::function<void()> fn);

// Runs `call` (returning Result<T>) on a pool thread and hands what it
// returned to `done(result, nullptr)`; when it throws, `done` gets the
// failure "internal error" and the exception instead, so that whoever waits
// on `done` always hears back.
template <typename T, typename Call, typename Done>
void GoThen(Call call, Done done) {
  Go([call = std::move(call), done = std::move(done)] {
    Result<T> result = Fail("internal error");
    try {
      result = call();
    } catch (...) {
      done(std::move(result), std::current_exception());
      return;
    }
    done(std::move(result), nullptr);
  });
}

// Gives every thread created from now on a stack of `bytes`, whatever the
// stack limit the program was started under. Call before starting threads.
// Fails only when the system refuses the size. On Windows a program's thread
// stacks are sized when it is linked; there it returns whether that size is
// at least `bytes`.
bool SetThreadStackSize(size_t bytes);

// Whether the process's first thread may grow its stack to `bytes`: its
// stack is the one the stack limit allows (an unlimited one counts), or on
// Windows the program's linked reserve, as for every other thread.
bool MainThreadStackAtLeast(size_t bytes);

// Starts tasks and waits for all of them. Not copyable; Wait() before
// destroying it (the destructor waits too).
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn);
  void Wait();

 private:
  void Done();

  std::mutex mu_;
  std::condition_variable cv_;
  size_t pending_ = 0;  // Guarded by mu_.
};

}  // namespace tavrik
