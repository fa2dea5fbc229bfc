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
#include <functional>
#include <mutex>

namespace tavrik {

// Runs `fn` on a pool thread. `fn` must not throw.
void Go(std::function<void()> fn);

// Gives every thread created from now on a stack of `bytes`, whatever the
// stack limit the program was started under. Call before starting threads.
// Fails only when the system refuses the size.
bool SetThreadStackSize(size_t bytes);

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
