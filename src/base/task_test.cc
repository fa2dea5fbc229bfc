#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/channel.h"
#include "base/context.h"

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

TEST(GoThen, HandsOverTheResultOrTheFault) {
  struct Outcome {
    std::string text;
    bool fault = false;
  };
  auto run = [](std::function<Result<std::string>()> call) {
    auto got = std::make_shared<Channel<Outcome>>(1);
    GoThen<std::string>(std::move(call), [got](Result<std::string> r, std::exception_ptr fault) {
      (void)got->TrySend(Outcome{r ? *r : "error: " + r.error().message(), fault != nullptr});
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(30));
    auto outcome = got->Recv(ctx);
    return outcome ? *outcome : Outcome{"no outcome", false};
  };
  Outcome ok = run([]() -> Result<std::string> { return std::string("value"); });
  EXPECT_EQ(ok.text, "value");
  EXPECT_FALSE(ok.fault);
  Outcome failed = run([]() -> Result<std::string> { return Fail("refused"); });
  EXPECT_EQ(failed.text, "error: refused");
  EXPECT_FALSE(failed.fault);
  Outcome thrown = run([]() -> Result<std::string> { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.text, "error: internal error");
  EXPECT_TRUE(thrown.fault);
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
