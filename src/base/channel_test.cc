#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tavrik {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Channel, CapacityBoundsTrySend) {
  struct Case {
    size_t capacity;
    size_t holds;
  };
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{0, 1}}) {
    SCOPED_TRACE(c.capacity);
    Channel<int> ch(c.capacity);
    for (size_t i = 0; i < c.holds; i++) EXPECT_TRUE(ch.TrySend(static_cast<int>(i)));
    EXPECT_FALSE(ch.TrySend(99));
    EXPECT_EQ(ch.TryRecv(), 0);
    EXPECT_TRUE(ch.TrySend(100));
  }
}

TEST(Channel, SendOnFullChannelEndsWithContext) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1).has_value());
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  Status sent = ch.Send(ctx, 2);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(Is(sent.error(), kDeadlineExceeded));
  // The failed value was not queued.
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Channel, RecvWakesOnCancel) {
  Channel<std::string> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Error> got;
  std::thread waiter([&, ctx = ctx] {
    Result<std::string> r = ch.Recv(ctx);
    if (!r) got = r.error();
  });
  cancel();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Is(*got, kCanceled));
}

TEST(Channel, SendWakesOnCancel) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Error> got;
  std::thread sender([&, ctx = ctx] {
    Status s = ch.Send(ctx, 2);
    if (!s) got = s.error();
  });
  cancel();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Is(*got, kCanceled));
}

TEST(Channel, AlreadyEndedContextFailsAtOnce) {
  // The context has ended before the call: the wake-up callback then runs on
  // the calling thread, which must not be holding the channel's lock.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Channel<int> empty(1);
  Result<int> got = empty.Recv(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kCanceled));

  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Status sent = full.Send(ctx, 2);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(Is(sent.error(), kCanceled));
}

TEST(Channel, ValueReadyWinsOverEndedContext) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(7));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<int> r = ch.Recv(ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

TEST(Channel, CloseDrainsThenFails) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.Send(1).has_value());
  ASSERT_TRUE(ch.Send(2).has_value());
  ch.Close();
  Status late = ch.Send(3);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), kChannelClosed));
  EXPECT_EQ(late.error().message(), "channel closed");
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv().value(), 1);
  EXPECT_EQ(ch.Recv().value(), 2);
  Result<int> end = ch.Recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), kChannelClosed));
}

TEST(Channel, CloseWakesBlockedReceiverAndSender) {
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  std::optional<Error> recv_err, send_err;
  std::thread receiver([&] {
    Result<int> r = empty.Recv();
    if (!r) recv_err = r.error();
  });
  std::thread sender([&] {
    Status s = full.Send(2);
    if (!s) send_err = s.error();
  });
  empty.Close();
  full.Close();
  receiver.join();
  sender.join();
  ASSERT_TRUE(recv_err.has_value());
  EXPECT_TRUE(Is(*recv_err, kChannelClosed));
  ASSERT_TRUE(send_err.has_value());
  EXPECT_TRUE(Is(*send_err, kChannelClosed));
  EXPECT_EQ(full.Recv().value(), 1);
}

TEST(Channel, BlockingHandOverKeepsOrder) {
  Channel<int> ch(1);
  constexpr int kCount = 1000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; i++) ASSERT_TRUE(ch.Send(i).has_value());
    ch.Close();
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(30));
  int next = 0;
  for (;;) {
    Result<int> r = ch.Recv(ctx);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), kChannelClosed)) << r.error().message();
      break;
    }
    EXPECT_EQ(*r, next++);
  }
  producer.join();
  EXPECT_EQ(next, kCount);
}

// Several waiters woken by one free place (or one value): the one that loses
// the race waits again. It must neither fail while its context is still
// running nor lose a value.
TEST(Channel, WaitersRacingForOnePlaceKeepWaiting) {
  constexpr int kThreads = 6, kEach = 500;
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(60));

  Channel<int> ch(1);
  std::vector<std::jthread> senders;
  std::atomic<int> send_failures{0};
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, ctx = ctx] {
      for (int i = 0; i < kEach; i++) {
        if (!ch.Send(ctx, i)) send_failures++;
      }
    });
  }
  std::atomic<int> received{0}, recv_failures{0};
  std::vector<std::jthread> receivers;
  for (int t = 0; t < kThreads; t++) {
    receivers.emplace_back([&, ctx = ctx] {
      for (;;) {
        Result<int> r = ch.Recv(ctx);
        if (r) {
          received++;
        } else {
          if (!Is(r.error(), kChannelClosed)) recv_failures++;
          return;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  ch.Close();
  for (auto& r : receivers) r.join();

  EXPECT_EQ(send_failures, 0);
  EXPECT_EQ(recv_failures, 0);
  EXPECT_EQ(received, kThreads * kEach);
}

}  // namespace
}  // namespace tavrik
