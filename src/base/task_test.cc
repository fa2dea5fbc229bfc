#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrik {
namespace {

using std::chrono::seconds;

// A count of arrivals that each arriving task waits on until all have
// arrived, or until a generous limit so that a broken pool fails the test
// instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  // Returns whether everyone arrived in time.
  bool ArriveAndWait() {
    std::unique_lock lock(mu_);
    if (++arrived_ == n_) cv_.notify_all();
    return cv_.wait_for(lock, seconds(30), [&] { return arrived_ >= n_; });
  }

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

TEST(Go, GrowsWhenEveryThreadIsBusy) {
  // Each task blocks until all 50 are running at once: only a pool that adds
  // a thread whenever every thread is busy gets them all through.
  constexpr int kTasks = 50;
  Rendezvous all(kTasks);
  std::atomic<int> met{0};
  TaskGroup group;
  for (int i = 0; i < kTasks; i++) {
    group.Go([&] {
      if (all.ArriveAndWait()) met++;
    });
  }
  group.Wait();
  EXPECT_EQ(met.load(), kTasks);
}

TEST(Go, ReusesThreadsForLaterBursts) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    Rendezvous all(10);
    std::atomic<int> met{0};
    TaskGroup group;
    for (int i = 0; i < 10; i++) {
      group.Go([&] {
        if (all.ArriveAndWait()) met++;
      });
    }
    group.Wait();
    EXPECT_EQ(met.load(), 10);
  }
}

TEST(TaskGroup, WaitReturnsAfterEveryTask) {
  std::atomic<int> done{0};
  TaskGroup group;
  group.Wait();  // Nothing started: returns at once.
  for (int i = 0; i < 100; i++) group.Go([&] { done++; });
  group.Wait();
  EXPECT_EQ(done.load(), 100);
  // A group can be used again after Wait.
  group.Go([&] { done++; });
  group.Wait();
  EXPECT_EQ(done.load(), 101);
}

TEST(TaskGroup, TasksMayStartMoreTasks) {
  std::atomic<int> done{0};
  TaskGroup outer;
  for (int i = 0; i < 5; i++) {
    outer.Go([&] {
      TaskGroup inner;
      for (int j = 0; j < 5; j++) inner.Go([&] { done++; });
      inner.Wait();
    });
  }
  outer.Wait();
  EXPECT_EQ(done.load(), 25);
}

TEST(TaskGroup, DestructorWaits) {
  std::atomic<int> done{0};
  {
    TaskGroup group;
    for (int i = 0; i < 20; i++) group.Go([&] { done++; });
  }
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace tavrik
