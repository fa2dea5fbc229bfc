#include "base/defer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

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

}  // namespace
}  // namespace tavrik
