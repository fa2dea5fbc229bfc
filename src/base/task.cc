#include "base/task.h"

#include <chrono>
#include <deque>
#include <system_error>
#include <unordered_map>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"

namespace tavrik {

const Sentinel kChannelClosed{"channel closed"};

namespace {

// Idle threads wait this long for work before retiring.
constexpr auto kIdleRetire = std::chrono::seconds(10);

class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool;  // Lives until the process exits.
    return *pool;
  }

  void Submit(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    if (idle_ > queue_.size() - 1) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    // Every thread is busy: add one. Join threads that have retired first,
    // so their handles do not pile up.
    std::vector<std::thread> retired = std::move(retired_);
    retired_.clear();
    try {
      std::thread t([this] { Loop(); });
      handles_.emplace(t.get_id(), std::move(t));
      threads_++;
    } catch (const std::system_error&) {
      // No thread to be had (a process or memory limit): the task waits in
      // the queue for a running thread rather than ending the process.
    }
    lock.unlock();
    for (auto& r : retired) r.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_++;
      bool woke = cv_.wait_for(lock, kIdleRetire, [&] { return !queue_.empty(); });
      idle_--;
      if (!woke) {
        // Retire: hand our handle to the next Submit, which joins it.
        auto it = handles_.find(std::this_thread::get_id());
        if (it != handles_.end()) {
          retired_.push_back(std::move(it->second));
          handles_.erase(it);
        }
        threads_--;
        return;
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;                   // Guarded by mu_.
  size_t idle_ = 0;                                           // Guarded by mu_.
  size_t threads_ = 0;                                        // Guarded by mu_.
  std::unordered_map<std::thread::id, std::thread> handles_;  // Guarded by mu_.
  std::vector<std::thread> retired_;                          // Guarded by mu_.
};

}  // namespace

void Go(std::function<void()> fn) { Pool::Get().Submit(std::move(fn)); }

void TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    pending_++;
  }
  tavrik::Go([this, fn = std::move(fn)] {
    fn();
    Done();
  });
}

void TaskGroup::Done() {
  std::lock_guard lock(mu_);
  if (--pending_ == 0) cv_.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ == 0; });
}

}  // namespace tavrik
