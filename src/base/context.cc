#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrik {

const Sentinel kCanceled{"context canceled"};
const Sentinel kDeadlineExceeded{"context deadline exceeded"};

namespace context_internal {

struct State {
  std::atomic<bool> done{false};
  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  const Sentinel* err = nullptr;                          // Guarded by mu.
  std::map<uint64_t, std::function<void()>> callbacks;    // Guarded by mu.
  uint64_t next_id = 1;                                   // Guarded by mu.
  // While Cancel runs the callbacks it took: the thread running them.
  std::thread::id running;                                // Guarded by mu.
  bool running_callbacks = false;                         // Guarded by mu.

  // Links released by CancelFunc so that long-lived parents do not collect
  // one callback per short-lived child.
  DoneCallback parent_link;  // Guarded by mu.
  uint64_t timer_id = 0;     // Guarded by mu.

  void Cancel(const Sentinel& why);
  uint64_t Add(std::function<void()> fn, bool* fired);
  void Remove(uint64_t id);
};

// One thread fires every deadline. Entries are removed when their context ends
// early, so the queue holds only live deadlines.
class Timer {
 public:
  static Timer& Get() {
    static Timer* timer = new Timer;  // Lives until the process exits.
    return *timer;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<State> state) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    bool earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::pair(when, id), std::move(state));
    if (!thread_.joinable()) thread_ = std::jthread([this] { Loop(); });
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(std::pair(when, id));
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first.first) {
        // A copy: wait_until reads its time point again after waking, when
        // Remove may already have erased the entry it would refer to.
        Clock::time_point when = first->first.first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<State> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<State>> queue_;
  uint64_t next_id_ = 1;
  std::jthread thread_;
};

void State::Cancel(const Sentinel& why) {
  std::map<uint64_t, std::function<void()>> fns;
  DoneCallback link;
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu);
    if (err != nullptr) return;
    err = &why;
    done.store(true, std::memory_order_release);
    fns.swap(callbacks);
    link = std::move(parent_link);
    timer = std::exchange(timer_id, 0);
    running = std::this_thread::get_id();
    running_callbacks = true;
  }
  cv.notify_all();
  if (timer != 0) Timer::Get().Remove(*deadline, timer);
  for (auto& [id, fn] : fns) fn();
  {
    std::lock_guard lock(mu);
    running_callbacks = false;
  }
  cv.notify_all();
  // `link` unregisters from the parent here, outside our lock.
}

uint64_t State::Add(std::function<void()> fn, bool* fired) {
  {
    std::lock_guard lock(mu);
    if (err == nullptr) {
      uint64_t id = next_id++;
      callbacks.emplace(id, std::move(fn));
      *fired = false;
      return id;
    }
  }
  *fired = true;
  fn();
  return 0;
}

void State::Remove(uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return;
  // Taken by Cancel: wait until it has run, unless we are inside it.
  cv.wait(lock, [&] {
    return !running_callbacks || running == std::this_thread::get_id();
  });
}

}  // namespace context_internal

using context_internal::State;
using context_internal::Timer;

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void DoneCallback::Reset() {
  if (state_ && id_ != 0) state_->Remove(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto* background = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*background);
}

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return Error(*state_->err);
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

DoneCallback Context::OnDone(std::function<void()> fn) const {
  bool fired = false;
  uint64_t id = state_->Add(std::move(fn), &fired);
  if (fired) return DoneCallback();
  return DoneCallback(state_, id);
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err != nullptr; });
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, until, [&] { return state_->err != nullptr; });
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CancelFunc::operator()() {
  if (auto state = std::move(state_)) state->Cancel(kCanceled);
}

namespace {

std::shared_ptr<State> NewChild(const Context& parent, const std::shared_ptr<State>& parent_state,
                                std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<State>();
  state->deadline = deadline;
  if (parent_state->deadline &&
      (!state->deadline || *parent_state->deadline < *state->deadline)) {
    state->deadline = parent_state->deadline;
  }
  // The parent's error is set before its callbacks run and never changes, and
  // the callback only runs while the parent is alive, so a raw pointer serves.
  std::weak_ptr<State> weak = state;
  State* parent_raw = parent_state.get();
  DoneCallback link = parent.OnDone([weak, parent_raw] {
    if (auto child = weak.lock()) child->Cancel(*parent_raw->err);
  });
  {
    std::lock_guard lock(state->mu);
    if (state->err == nullptr) state->parent_link = std::move(link);
  }
  if (state->deadline && !state->done) {
    if (Clock::now() >= *state->deadline) {
      state->Cancel(kDeadlineExceeded);
    } else {
      uint64_t id = Timer::Get().Add(*state->deadline, state);
      std::lock_guard lock(state->mu);
      if (state->err == nullptr) {
        state->timer_id = id;
      } else {
        Timer::Get().Remove(*state->deadline, id);
      }
    }
  }
  return state;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = NewChild(parent, parent.state_, std::nullopt);
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Clock::time_point deadline) {
  auto state = NewChild(parent, parent.state_, deadline);
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context&) { return Context(std::make_shared<State>()); }

}  // namespace tavrik
