#include "base/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavrik {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: a context that should end soon must end within this.
constexpr auto kPatience = seconds(10);

bool EndsSoon(const Context& ctx) { return ctx.WaitUntil(Clock::now() + kPatience); }

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitUntil(Clock::now() + milliseconds(1)));
}

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, hours(1));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(*sibling.Err(), kCanceled));
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), kCanceled));
}

TEST(Context, DeadlineFiresWithDeadlineExceeded) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithTimeout(parent, milliseconds(20));
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(EndsSoon(ctx));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // The child learns the parent's reason, not "canceled".
  ASSERT_TRUE(EndsSoon(child));
  EXPECT_TRUE(Is(*child.Err(), kDeadlineExceeded));
  EXPECT_FALSE(parent.Done());
  // A later cancel does not change the reason.
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
}

TEST(Context, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - seconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
}

TEST(Context, CancelBeforeDeadlineSaysCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), hours(1));
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), kCanceled));
  EXPECT_FALSE(Is(*ctx.Err(), kDeadlineExceeded));
}

TEST(Context, ChildDeadlineIsTheEarlier) {
  auto now = Clock::now();
  auto [parent, cancel_parent] = WithDeadline(Context::Background(), now + hours(1));
  auto [later, cancel_later] = WithDeadline(parent, now + hours(2));
  auto [earlier, cancel_earlier] = WithDeadline(parent, now + seconds(30));
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(later.Deadline(), now + hours(1));
  EXPECT_EQ(earlier.Deadline(), now + seconds(30));
  EXPECT_EQ(plain.Deadline(), now + hours(1));
}

TEST(Context, WithoutCancelDetaches) {
  auto [parent, cancel] = WithTimeout(Context::Background(), hours(1));
  Context detached = WithoutCancel(parent);
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_FALSE(detached.Deadline().has_value());
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(child.Done());
  // It can still carry a deadline of its own.
  auto [bounded, cancel_bounded] = WithTimeout(detached, milliseconds(10));
  EXPECT_TRUE(EndsSoon(bounded));
  EXPECT_TRUE(Is(*bounded.Err(), kDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnce) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithCancel(parent);
  int runs = 0;
  DoneCallback cb = ctx.OnDone([&] { runs++; });
  EXPECT_EQ(runs, 0);
  cancel();
  EXPECT_EQ(runs, 1);
  cancel_parent();
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, OnDoneRunsAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::thread::id ran_on;
  int runs = 0;
  DoneCallback cb = ctx.OnDone([&] {
    runs++;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  cb.Reset();  // Nothing to unregister; must not block.
}

TEST(Context, OnDoneNotAfterReset) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  DoneCallback cb = ctx.OnDone([&] { runs++; });
  cb.Reset();
  {
    DoneCallback scoped = ctx.OnDone([&] { runs += 10; });
  }
  cancel();
  EXPECT_EQ(runs, 0);
}

TEST(Context, OnDoneFromDeadlineRunsOnTimerThread) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(10));
  std::atomic<int> runs{0};
  DoneCallback cb = ctx.OnDone([&] { runs++; });
  ASSERT_TRUE(EndsSoon(ctx));
  cb.Reset();  // Waits for a callback still running elsewhere.
  EXPECT_EQ(runs.load(), 1);
}

TEST(Context, CancelFuncDestructorCancels) {
  Context outlived = Context::Background();
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    outlived = ctx;
    EXPECT_FALSE(outlived.Done());
  }
  EXPECT_TRUE(outlived.Done());
  EXPECT_TRUE(Is(*outlived.Err(), kCanceled));
}

TEST(Context, CancelFuncMoveAssignCancelsTheOld) {
  auto [first, cancel_first] = WithCancel(Context::Background());
  auto [second, cancel_second] = WithCancel(Context::Background());
  cancel_first = std::move(cancel_second);
  EXPECT_TRUE(first.Done());
  EXPECT_FALSE(second.Done());
  cancel_first();
  EXPECT_TRUE(second.Done());
}

TEST(Context, ConcurrentCancelOfParentAndChildren) {
  for (int round = 0; round < 20; round++) {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    std::vector<std::thread> threads;
    std::atomic<int> ended{0};
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&, parent = parent] {
        auto [child, cancel_child] = WithCancel(parent);
        DoneCallback cb = child.OnDone([&] { ended++; });
        EXPECT_TRUE(EndsSoon(child));
      });
    }
    cancel_parent();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), 8);
  }
}

TEST(Context, DeadlinesFireWhateverOrderTheyAreAddedIn) {
  // The timer thread is woken only for a deadline earlier than the one it
  // sleeps for; later ones it finds when it wakes.
  auto [late, cancel_late] = WithTimeout(Context::Background(), hours(1));
  auto [soon, cancel_soon] = WithTimeout(Context::Background(), milliseconds(30));
  auto [middle, cancel_middle] = WithTimeout(Context::Background(), milliseconds(60));
  EXPECT_TRUE(EndsSoon(soon));
  EXPECT_TRUE(EndsSoon(middle));
  EXPECT_TRUE(Is(*middle.Err(), kDeadlineExceeded));
  EXPECT_FALSE(late.Done());

  // With nothing left to wait for, the thread sleeps without a time limit;
  // a new deadline still wakes it.
  cancel_late();
  std::this_thread::sleep_for(milliseconds(20));
  auto [again, cancel_again] = WithTimeout(Context::Background(), milliseconds(30));
  EXPECT_TRUE(EndsSoon(again));
  EXPECT_TRUE(Is(*again.Err(), kDeadlineExceeded));
}

// Deadlines of many limits, interleaved, and in an order no few queues
// keep (each limit shorter than the one before), all fire at or after
// their time, in deadline order; those cancelled first never fire, even
// when they are most of a queue behind a deadline far off.
TEST(Context, DeadlinesOfManyLimitsFireInOrderAndCancelledOnesNever) {
  auto [far, cancel_far] = WithTimeout(Context::Background(), hours(1));
  std::vector<std::pair<Context, CancelFunc>> behind_far;
  for (int i = 0; i < 1000; i++) behind_far.push_back(WithTimeout(Context::Background(), hours(1)));

  struct Fired {
    std::mutex mu;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> at;  // deadline, fired
  };
  auto fired = std::make_shared<Fired>();
  std::vector<std::pair<Context, CancelFunc>> contexts;
  std::vector<DoneCallback> watches;
  std::vector<bool> cancelled;
  for (int round = 0; round < 4; round++) {
    for (int limit = 20; limit >= 1; limit--) {
      auto& [ctx, cancel] = contexts.emplace_back(
          WithTimeout(Context::Background(), milliseconds(40 + 10 * limit)));
      Clock::time_point deadline = *ctx.Deadline();
      watches.push_back(ctx.OnDone([fired, deadline, ctx = ctx] {
        if (!Is(*ctx.Err(), kDeadlineExceeded)) return;
        std::lock_guard lock(fired->mu);
        fired->at.emplace_back(deadline, Clock::now());
      }));
      cancelled.push_back(limit % 3 == 0);
    }
  }
  // Most of the queue behind the far deadline ends early.
  for (size_t i = 0; i < behind_far.size(); i++) {
    if (i % 10 != 0) behind_far[i].second();
  }
  for (size_t i = 0; i < contexts.size(); i++) {
    if (cancelled[i]) contexts[i].second();
  }
  for (size_t i = 0; i < contexts.size(); i++) {
    ASSERT_TRUE(EndsSoon(contexts[i].first));
    EXPECT_TRUE(Is(*contexts[i].first.Err(), cancelled[i] ? kCanceled : kDeadlineExceeded)) << i;
  }
  watches.clear();
  std::lock_guard lock(fired->mu);
  size_t want = std::count(cancelled.begin(), cancelled.end(), false);
  ASSERT_EQ(fired->at.size(), want);
  for (size_t i = 0; i < fired->at.size(); i++) {
    EXPECT_GE(fired->at[i].second, fired->at[i].first) << "fired before its deadline";
    if (i > 0) {
      EXPECT_GE(fired->at[i].first, fired->at[i - 1].first) << "fired out of order";
    }
  }
  EXPECT_FALSE(far.Done());
  for (size_t i = 0; i < behind_far.size(); i += 10) EXPECT_FALSE(behind_far[i].first.Done());
}

TEST(Context, ChildrenComeAndGoWhileTheParentIsCancelled) {
  for (int round = 0; round < 10; round++) {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    std::atomic<int> ended{0};
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, parent = parent] {
        // Short-lived children, released by their own cancel, until the
        // parent's cancel reaches one of them.
        for (int i = 0; i < 2000; i++) {
          auto [child, cancel_child] = WithTimeout(parent, hours(1));
          made++;
          DoneCallback cb = child.OnDone([&] { ended++; });
          if (i % 2 == 0) cancel_child();
          if (child.Done() && !Is(*child.Err(), kCanceled)) ADD_FAILURE();
          bool stop = parent.Done();
          cancel_child();  // before `cb` goes, so that every end is counted
          if (stop) break;
        }
      });
    }
    std::this_thread::sleep_for(milliseconds(1));
    cancel_parent();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), made.load());
  }
}

TEST(Context, ChildrenOfContextsNothingEndsStillEnd) {
  Context detached = WithoutCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(detached, milliseconds(20));
  EXPECT_TRUE(EndsSoon(child));
  EXPECT_FALSE(detached.Done());
  auto [other, cancel_other] = WithCancel(Context::Background());
  cancel_other();
  EXPECT_TRUE(Is(*other.Err(), kCanceled));
  EXPECT_FALSE(Context::Background().Done());
}

// Holds the deadline timer's thread inside a callback until released, so
// that a test can look at contexts whose deadline has passed but whom the
// timer has not yet ended.
class TimerHold {
 public:
  TimerHold() {
    const auto me = std::this_thread::get_id();
    // The callback must run on the timer's thread; should the deadline
    // pass before the callback is registered, it runs here at once, and
    // the hold is tried again with a later one.
    for (auto delay = milliseconds(20);; delay *= 2) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), delay);
      bool inline_run = false;
      cb_ = ctx.OnDone([this, me, &inline_run] {
        if (std::this_thread::get_id() == me) {
          inline_run = true;
          return;
        }
        std::unique_lock lock(mu_);
        holding_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, kPatience, [&] { return released_; });
      });
      if (!inline_run) {
        ctx_.emplace(ctx);
        cancel_ = std::move(cancel);
        break;
      }
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return holding_; });
  }
  ~TimerHold() { Release(); }

  bool holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;   // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
  std::optional<Context> ctx_;
  CancelFunc cancel_;
  DoneCallback cb_;
};

// A child made when its parent's deadline has passed, but before the timer
// has ended the parent, ends with the parent, never before it: whoever
// holds both never sees the child out of time under a running parent.
// Only a deadline of the child's own that has passed ends it at once.
TEST(Context, ChildOfAParentPastItsDeadlineEndsWithTheParent) {
  struct Case {
    const char* name;
    std::function<std::pair<Context, CancelFunc>(const Context&)> make;
    bool ended_at_once;
  };
  const Case cases[] = {
      {"no deadline of its own", [](const Context& p) { return WithCancel(p); }, false},
      {"a later deadline", [](const Context& p) { return WithTimeout(p, hours(1)); }, false},
      {"the same deadline",
       [](const Context& p) { return WithDeadline(p, *p.Deadline()); }, false},
      {"an earlier deadline, passed too",
       [](const Context& p) { return WithDeadline(p, *p.Deadline() - seconds(1)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimerHold hold;
    ASSERT_TRUE(hold.holding());
    auto [parent, cancel_parent] = WithTimeout(Context::Background(), milliseconds(50));
    auto [middle, cancel_middle] = WithCancel(parent);
    while (Clock::now() <= *parent.Deadline()) std::this_thread::sleep_for(milliseconds(1));
    auto [child, cancel_child] = c.make(middle);
    ASSERT_FALSE(parent.Done()) << "the timer ran while held";
    EXPECT_EQ(child.Done(), c.ended_at_once);
    hold.Release();
    ASSERT_TRUE(EndsSoon(parent));
    ASSERT_TRUE(EndsSoon(child));
    EXPECT_TRUE(Is(*parent.Err(), kDeadlineExceeded));
    EXPECT_TRUE(Is(*child.Err(), kDeadlineExceeded));
  }
}

// A limit too long for the clock to add is no limit, not one that wrapped
// into the past.
TEST(Context, TimeoutBeyondTheClockNeverEnds) {
  const Clock::duration limits[] = {
      Clock::duration::max(),
      std::chrono::duration_cast<Clock::duration>(milliseconds(9223372036854)),
      Clock::duration::max() - (Clock::now() - Clock::time_point()) + seconds(1),
  };
  for (Clock::duration limit : limits) {
    SCOPED_TRACE(limit.count());
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    EXPECT_FALSE(ctx.Done());
    ASSERT_TRUE(ctx.Deadline().has_value());
    EXPECT_GT(*ctx.Deadline(), Clock::now() + hours(24 * 365));
    auto [child, cancel_child] = WithTimeout(ctx, milliseconds(1));
    EXPECT_TRUE(EndsSoon(child));
    EXPECT_FALSE(ctx.Done());
  }
}

}  // namespace
}  // namespace tavrik
