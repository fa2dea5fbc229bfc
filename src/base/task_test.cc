#include "base/task.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

#ifdef __linux__
// The process's value of a /proc/self/status field ("VmSize", "Threads").
long StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// What the child run of the test below does, in a process of its own (a
// fresh pool, and a limit that would starve the rest of the tests): with
// room for only a few thread stacks, it starts more blocking tasks than
// there can be threads. Returns the exit code: 0 when every task ran.
int RunTasksWithoutRoomForThreads() {
  constexpr int kTasks = 16;
  rlimit as{};
  as.rlim_cur = as.rlim_max =
      static_cast<rlim_t>(StatusField("VmSize") + 48 * 1024) * 1024;  // kB to bytes
  if (setrlimit(RLIMIT_AS, &as) != 0) return 3;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  bool release = false;
  for (int i = 0; i < kTasks; i++) {
    Go([&] {
      std::unique_lock lock(mu);
      started++;
      cv.notify_all();
      cv.wait_for(lock, seconds(30), [&] { return release; });
      finished++;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, seconds(30), [&] { return started > 0; })) return 4;
  // Fewer threads than tasks: some tasks had to wait for a thread.
  if (StatusField("Threads") > kTasks) return 2;
  release = true;
  cv.notify_all();
  return cv.wait_for(lock, seconds(30), [&] { return finished == kTasks; }) ? 0 : 1;
}

// A pool that cannot get a thread (no address space left for its stack)
// keeps the task queued for a running thread; the process neither aborts
// nor loses the task.
TEST(Go, TaskWaitsForAThreadWhenNoneCanBeMade) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs the address space this test takes away";
#endif
  if (std::getenv("TAVRIK_TASK_TEST_CHILD") != nullptr) std::_Exit(RunTasksWithoutRoomForThreads());
  std::vector<std::string> args = {"/proc/self/exe",
                                   "--gtest_filter=Go.TaskWaitsForAThreadWhenNoneCanBeMade"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"TAVRIK_TASK_TEST_CHILD=1"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a task never ran; 2: the limit left room for every thread; 3, 4: setup failed";
}
#endif  // __linux__

}  // namespace
}  // namespace tavrik
