#include "base/defer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tavrik {
namespace {

TEST(Defer, RunsAtOnceOutsideAScopeAndAtTheFlushInsideOne) {
  std::string log;
  Defer([&] { log += "a"; });
  EXPECT_EQ(log, "a");
  {
    DeferScope scope;
    Defer([&] { log += "b"; });
    Defer([&] { log += "c"; });
    EXPECT_EQ(log, "a");
    FlushDeferred();
    EXPECT_EQ(log, "abc");
    Defer([&] { log += "d"; });
    {
      DeferScope inner;  // ends with its own flush; the outer scope still defers
      Defer([&] { log += "e"; });
    }
    EXPECT_EQ(log, "abcde");
    Defer([&] { log += "f"; });
    EXPECT_EQ(log, "abcde");
  }
  EXPECT_EQ(log, "abcdef");
  Defer([&] { log += "g"; });
  EXPECT_EQ(log, "abcdefg");
}

TEST(Defer, AWakeUpThatDefersAnotherIsRunByTheSameFlush) {
  std::string log;
  DeferScope scope;
  Defer([&] {
    log += "1";
    Defer([&] { log += "2"; });
  });
  FlushDeferred();
  EXPECT_EQ(log, "12");
}

TEST(Defer, EachThreadHasItsOwnQueue) {
  std::string log;
  DeferScope scope;
  Defer([&] { log += "here"; });
  std::thread([&] {
    std::string other;
    Defer([&] { other = "there"; });  // no scope on this thread
    EXPECT_EQ(other, "there");
  }).join();
  EXPECT_EQ(log, "");
  FlushDeferred();
  EXPECT_EQ(log, "here");
}

// A thread that has deferred leaves nothing behind for its exit to clean
// up: with some thread-local storage schemes (mingw's) that clean-up could
// run on memory already released, and crash the program as its threads end.
TEST(Defer, ThreadsThatDeferredEndCleanly) {
  std::atomic<int> woken{0};
  for (int round = 0; round < 20; round++) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; i++) {
      threads.emplace_back([&] {
        DeferScope scope;
        for (int j = 0; j < 3; j++) Defer([&] { woken++; });
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(woken.load(), 20 * 10 * 3);
}

}  // namespace
}  // namespace tavrik
