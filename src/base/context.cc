#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace tavrik {

const Sentinel kCanceled{"context canceled"};
const Sentinel kDeadlineExceeded{"context deadline exceeded"};

namespace context_internal {

struct State : std::enable_shared_from_this<State> {
  ~State() { Unlink(); }

  std::atomic<bool> done{false};
  std::optional<Clock::time_point> deadline;
  // False for Background and WithoutCancel contexts, which nothing ends:
  // their children need not link themselves to them.
  bool can_end = true;

  std::mutex mu;
  std::condition_variable cv;
  const Sentinel* err = nullptr;                          // Guarded by mu.
  // In the order added. Mostly one or two, so they live inline.
  boost::container::small_vector<std::pair<uint64_t, std::function<void()>>, 2>
      callbacks;                                          // Guarded by mu.
  uint64_t next_id = 1;                                   // Guarded by mu.
  // While Cancel runs the callbacks it took: the thread running them.
  std::thread::id running;                                // Guarded by mu.
  bool running_callbacks = false;                         // Guarded by mu.

  uint64_t timer_id = 0;                                  // Guarded by mu.

  // Children are linked into their parent's list, not registered as
  // callbacks: linking takes the parent's lock once and allocates nothing,
  // which matters when every call derives a context from the run's. A child
  // unlinks itself when it ends, so long-lived parents do not collect one
  // entry per short-lived child.
  std::shared_ptr<State> parent;  // set before linking; never changed
  State* prev_sibling = nullptr;  // Guarded by parent->mu.
  State* next_sibling = nullptr;  // Guarded by parent->mu.
  bool linked = false;            // Guarded by parent->mu.
  State* first_child = nullptr;   // Guarded by mu.

  void Cancel(const Sentinel& why);
  void Unlink();
  uint64_t Add(std::function<void()> fn, bool* fired);
  void Remove(uint64_t id);
};

// One thread fires every deadline. Most deadlines come as a stream of one
// limit (every call to a server gets the same one), so each arrives no
// earlier than the one before it: the queue is a few lanes, each a FIFO in
// deadline order, and a deadline joins the lane whose last one is the
// latest not after it. Adding and firing then cost no allocation of their
// own and no search. A deadline no lane can take in order goes to a sorted
// map. A context that ends early marks its entry dead, and a lane whose
// dead entries outnumber the live ones is compacted, so a lane holds at
// most about twice the live deadlines, even behind one that is far off.
class Timer {
 public:
  static Timer& Get() {
    static Timer* timer = new Timer;  // Lives until the process exits.
    return *timer;
  }

  Timer() { lanes_.reserve(kLanes); }

  uint64_t Add(Clock::time_point when, std::weak_ptr<State> state) {
    bool wake;
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      if (lane* l = LaneFor(when)) {
        l->entries.push_back({when, id, std::move(state), true});
      } else {
        overflow_.emplace(std::pair(when, id), std::move(state));
      }
      if (!thread_.joinable()) thread_ = std::jthread([this] { Loop(); });
      // Most deadlines lie beyond the one the thread already sleeps for (a
      // call's limit is seconds away and calls end in microseconds): it
      // finds them when it wakes. Waking it for each would cost a thread
      // switch per call.
      wake = when < planned_;
      if (wake) planned_ = Clock::time_point::min();
    }
    if (wake) cv_.notify_one();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    for (lane& l : lanes_) {
      if (l.entries.empty() || when < l.entries.front().when || l.entries.back().when < when) {
        continue;
      }
      auto it = std::lower_bound(
          l.entries.begin(), l.entries.end(), std::pair(when, id),
          [](const entry& e, const std::pair<Clock::time_point, uint64_t>& key) {
            return std::pair(e.when, e.id) < key;
          });
      if (it == l.entries.end() || it->id != id) continue;
      it->state.reset();
      it->live = false;
      l.dead++;
      l.Trim();
      return;
    }
    overflow_.erase(std::pair(when, id));
  }

 private:
  struct entry {
    Clock::time_point when;
    uint64_t id;
    std::weak_ptr<State> state;
    bool live = true;  // false once the context ended early
  };
  struct lane {
    std::deque<entry> entries;  // in (when, id) order
    size_t dead = 0;            // entries no longer live

    // Drops dead entries from the front, and compacts the lane once they
    // are most of it.
    void Trim() {
      while (!entries.empty() && !entries.front().live) {
        entries.pop_front();
        dead--;
      }
      if (dead > 32 && dead * 2 > entries.size()) {
        std::erase_if(entries, [](const entry& e) { return !e.live; });
        dead = 0;
      }
    }
  };
  // The few lanes there are; beyond them, deadlines out of order go to the
  // map.
  static constexpr size_t kLanes = 8;

  // The lane that keeps its order with `when` at its end, if any.
  lane* LaneFor(Clock::time_point when) {
    lane* best = nullptr;
    lane* empty = nullptr;
    for (lane& l : lanes_) {
      if (l.entries.empty()) {
        if (empty == nullptr) empty = &l;
        continue;
      }
      Clock::time_point last = l.entries.back().when;
      if (last <= when && (best == nullptr || best->entries.back().when < last)) best = &l;
    }
    if (best != nullptr) return best;
    if (empty != nullptr) return empty;
    if (lanes_.size() < kLanes) return &lanes_.emplace_back();
    return nullptr;
  }

  // The earliest deadline: a lane's front, or the map's first.
  std::optional<Clock::time_point> Next() {
    std::optional<Clock::time_point> next;
    for (lane& l : lanes_) {
      if (!l.entries.empty() && (!next || l.entries.front().when < *next)) {
        next = l.entries.front().when;
      }
    }
    if (!overflow_.empty() && (!next || overflow_.begin()->first.first < *next)) {
      next = overflow_.begin()->first.first;
    }
    return next;
  }

  // Takes one entry due at `now` or before, if any.
  std::optional<std::weak_ptr<State>> TakeDue(Clock::time_point now) {
    for (lane& l : lanes_) {
      if (l.entries.empty() || now < l.entries.front().when) continue;
      std::weak_ptr<State> state = std::move(l.entries.front().state);
      l.entries.pop_front();
      l.Trim();
      return state;
    }
    if (!overflow_.empty() && !(now < overflow_.begin()->first.first)) {
      std::weak_ptr<State> state = std::move(overflow_.begin()->second);
      overflow_.erase(overflow_.begin());
      return state;
    }
    return std::nullopt;
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      std::optional<Clock::time_point> next = Next();
      if (!next) {
        planned_ = Clock::time_point::max();
        cv_.wait(lock);
        planned_ = Clock::time_point::min();
        continue;
      }
      Clock::time_point now = Clock::now();
      if (now < *next) {
        // A copy: wait_until reads its time point again after waking, when
        // Remove may already have erased the entry it came from.
        Clock::time_point when = *next;
        planned_ = when;
        cv_.wait_until(lock, when);
        planned_ = Clock::time_point::min();
        continue;
      }
      std::optional<std::weak_ptr<State>> due = TakeDue(now);
      if (!due) continue;
      lock.unlock();
      if (auto state = due->lock()) state->Cancel(kDeadlineExceeded);
      due.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<lane> lanes_;  // at most kLanes
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<State>> overflow_;
  uint64_t next_id_ = 1;
  // When the thread wakes by itself: max while it sleeps with an empty queue,
  // min while it is awake (it looks at the queue before sleeping again).
  Clock::time_point planned_ = Clock::time_point::min();  // Guarded by mu_.
  std::jthread thread_;
};

void State::Cancel(const Sentinel& why) {
  decltype(callbacks) fns;
  std::vector<std::shared_ptr<State>> children;
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu);
    if (err != nullptr) return;
    err = &why;
    done.store(true, std::memory_order_release);
    fns.swap(callbacks);
    // A child whose last owner is letting go (lock() fails) is being
    // destroyed; its destructor finds itself unlinked.
    for (State* child = first_child; child != nullptr; child = child->next_sibling) {
      child->linked = false;
      if (auto alive = child->weak_from_this().lock()) children.push_back(std::move(alive));
    }
    first_child = nullptr;
    timer = std::exchange(timer_id, 0);
    running = std::this_thread::get_id();
    running_callbacks = true;
  }
  cv.notify_all();
  if (timer != 0) Timer::Get().Remove(*deadline, timer);
  for (auto& [id, fn] : fns) fn();
  // A child ends for the reason its parent did.
  for (auto& child : children) child->Cancel(why);
  {
    std::lock_guard lock(mu);
    running_callbacks = false;
  }
  cv.notify_all();
  Unlink();
}

void State::Unlink() {
  if (parent == nullptr) return;
  std::lock_guard lock(parent->mu);
  if (!linked) return;
  if (prev_sibling != nullptr) {
    prev_sibling->next_sibling = next_sibling;
  } else {
    parent->first_child = next_sibling;
  }
  if (next_sibling != nullptr) next_sibling->prev_sibling = prev_sibling;
  prev_sibling = next_sibling = nullptr;
  linked = false;
}

uint64_t State::Add(std::function<void()> fn, bool* fired) {
  {
    std::lock_guard lock(mu);
    if (err == nullptr) {
      uint64_t id = next_id++;
      callbacks.emplace_back(id, std::move(fn));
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
  for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
    if (it->first == id) {
      // Destroyed outside the lock: a callback may own what takes it.
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      return;
    }
  }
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
  static const auto* background = new std::shared_ptr<State>([] {
    auto state = std::make_shared<State>();
    state->can_end = false;
    return state;
  }());
  return Context(*background);
}

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

bool Context::CanEnd() const { return state_->can_end; }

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

std::shared_ptr<State> NewChild(const std::shared_ptr<State>& parent_state,
                                std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<State>();
  state->deadline = deadline;
  // A deadline inherited from the parent is the parent's to enforce: the
  // child ends when the parent's timer ends the parent, never before it, so
  // that nobody sees a child out of time under a parent still running.
  bool own_deadline = deadline.has_value();
  if (parent_state->deadline &&
      (!state->deadline || *parent_state->deadline <= *state->deadline)) {
    state->deadline = parent_state->deadline;
    own_deadline = !parent_state->can_end;
  }
  if (parent_state->can_end) {
    state->parent = parent_state;
    const Sentinel* ended;
    {
      std::lock_guard lock(parent_state->mu);
      ended = parent_state->err;
      if (ended == nullptr) {
        state->next_sibling = parent_state->first_child;
        if (state->next_sibling != nullptr) state->next_sibling->prev_sibling = state.get();
        parent_state->first_child = state.get();
        state->linked = true;
      }
    }
    // The parent's error is set once and never changes.
    if (ended != nullptr) state->Cancel(*ended);
  }
  if (own_deadline && !state->done) {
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
  auto state = NewChild(parent.state_, std::nullopt);
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Clock::time_point deadline) {
  auto state = NewChild(parent.state_, deadline);
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  // A limit of centuries means no limit, not an overflow into the past.
  Clock::time_point now = Clock::now();
  return WithDeadline(parent, now + std::min(timeout, Clock::time_point::max() - now));
}

Context WithoutCancel(const Context&) {
  auto state = std::make_shared<State>();
  state->can_end = false;
  return Context(state);
}

}  // namespace tavrik
