#include "pipeline/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/defer.h"
#include "base/loop.h"

namespace tavrik::pipeline {
namespace {

// Records each Write call; fails every call from number `failFrom` (1-based)
// on.
class RecordingWriter : public io::Writer {
 public:
  explicit RecordingWriter(size_t failFrom = SIZE_MAX) : failFrom_(failFrom) {}
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    calls_++;
    writers_.push_back(std::this_thread::get_id());
    if (calls_ >= failFrom_) return Fail("write: broken pipe");
    writes_.emplace_back(data);
    return {};
  }
  // The thread of each Write call.
  std::vector<std::thread::id> writers() const {
    std::lock_guard lock(mu_);
    return writers_;
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  size_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Everything written, as the reader of the stream sees it.
  std::string joined() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const std::string& w : writes_) all += w;
    return all;
  }

 private:
  mutable std::mutex mu_;
  size_t failFrom_;
  size_t calls_ = 0;
  std::vector<std::string> writes_;
  std::vector<std::thread::id> writers_;
};

// Waits, within a generous bound, until `w` holds `want`.
bool WaitForOutput(const RecordingWriter& w, const std::string& want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (w.joined() != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return w.joined() == want;
}

TEST(OrderedWriter, WritesInEnqueueOrderWhateverTheFillOrder) {
  RecordingWriter w;
  OrderedWriter writer(w, 8);
  std::vector<ResultSlot> slots;
  for (int i = 0; i < 5; i++) {
    slots.push_back(NewResultSlot());
    writer.Enqueue(slots.back());
  }
  // Filled last to first, each from a thread of its own.
  std::vector<std::jthread> fillers;
  for (int i = 4; i >= 0; i--) {
    fillers.emplace_back([slot = slots[i], i] {
      (void)slot->TrySend("line" + std::to_string(i));
    });
  }
  fillers.clear();
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(w.joined(), "line0\nline1\nline2\nline3\nline4\n");
}

TEST(OrderedWriter, LinesCompleteWhenTheWriterComesShareOneWrite) {
  RecordingWriter w;
  OrderedWriter writer(w, 8);
  std::vector<ResultSlot> slots;
  for (int i = 0; i < 3; i++) {
    slots.push_back(NewResultSlot());
    writer.Enqueue(slots.back());
  }
  {
    // The writer's wake-up waits for the end of the scope, by when every
    // line is there.
    DeferScope burst;
    for (int i = 2; i >= 0; i--) ASSERT_TRUE(slots[i]->TrySend("line" + std::to_string(i)));
  }
  ResultSlot last = NewResultSlot();
  writer.Enqueue(last);
  // A line that comes later is written on its own, not held back for more.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (w.joined().size() < 18 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(w.writes(), (std::vector<std::string>{"line0\nline1\nline2\n"}));
  ASSERT_TRUE(last->TrySend("line3"));
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(w.writes(), (std::vector<std::string>{"line0\nline1\nline2\n", "line3\n"}));
}

TEST(OrderedWriter, LargeLineGoesOutWholeBeforeItsLineFeed) {
  RecordingWriter w;
  OrderedWriter writer(w, 4);
  std::string big(3 * OrderedWriter::kBufferSize + 7, 'b');
  for (std::string line : {std::string("a"), big, std::string("c")}) {
    ResultSlot slot = NewResultSlot();
    writer.Enqueue(slot);
    ASSERT_TRUE(slot->TrySend(line));
  }
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(w.joined(), "a\n" + big + "\nc\n");
  // Written as it is, never copied into the buffer.
  std::vector<std::string> writes = w.writes();
  EXPECT_NE(std::find(writes.begin(), writes.end(), big), writes.end());
}

TEST(OrderedWriter, StopsWritingAtTheFirstFailureButDrainsEverySlot) {
  RecordingWriter w(/*failFrom=*/2);
  OrderedWriter writer(w, 8);
  std::vector<ResultSlot> slots;
  for (int i = 0; i < 4; i++) {
    slots.push_back(NewResultSlot());
    writer.Enqueue(slots.back());
  }
  // The first line alone, then the rest, which fail.
  ASSERT_TRUE(slots[0]->TrySend("line0"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (w.calls() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 1; i < 4; i++) ASSERT_TRUE(slots[i]->TrySend("line" + std::to_string(i)));
  Status st = writer.Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: broken pipe");
  EXPECT_EQ(w.writes(), (std::vector<std::string>{"line0\n"}));
  EXPECT_EQ(w.calls(), 2u);
  for (const ResultSlot& slot : slots) {
    EXPECT_FALSE(slot->TryRecv().has_value());
  }
}

TEST(OrderedWriter, ManyFillersAndAFullQueueLoseNoWakeUp) {
  // A short queue makes Enqueue wait for the writer, and fillers on other
  // threads fill slots in no particular order, some while the writer sleeps
  // for exactly that slot.
  RecordingWriter w;
  OrderedWriter writer(w, 2);
  constexpr int kLines = 3000;
  Channel<ResultSlot> toFill(kLines);
  std::vector<std::jthread> fillers;
  for (int t = 0; t < 4; t++) {
    fillers.emplace_back([&] {
      while (auto slot = toFill.Recv()) (void)(*slot)->TrySend("x");
    });
  }
  std::vector<ResultSlot> slots;
  for (int i = 0; i < kLines; i++) {
    slots.push_back(NewResultSlot());
    writer.Enqueue(slots.back());
    ASSERT_TRUE(toFill.Send(slots.back()));
  }
  toFill.Close();
  fillers.clear();
  ASSERT_TRUE(writer.Close());
  std::string want;
  for (int i = 0; i < kLines; i++) want += "x\n";
  EXPECT_EQ(w.joined(), want);
}

// A filler in a burst (a server's reader) holds back the writer's wake-up;
// its flush must be enough to get every line out while the burst's scope
// is still open.
TEST(OrderedWriter, AFillerInABurstWakesTheWriterWhenItFlushes) {
  using namespace std::chrono_literals;
  RecordingWriter w;
  OrderedWriter writer(w, 8);
  std::vector<ResultSlot> slots;
  for (int i = 0; i < 3; i++) {
    slots.push_back(NewResultSlot());
    writer.Enqueue(slots.back());
  }
  // Time for the writer to fall asleep on the first slot.
  std::this_thread::sleep_for(50ms);
  bool allOutInScope = false;
  std::jthread filler([&] {
    DeferScope burst;
    for (int i = 0; i < 3; i++) (void)slots[i]->TrySend("line" + std::to_string(i));
    FlushDeferred();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (w.joined().size() < 18 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    allOutInScope = w.joined() == "line0\nline1\nline2\n";
  });
  filler.join();
  EXPECT_TRUE(allOutInScope);
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(w.joined(), "line0\nline1\nline2\n");
}

TEST(OrderedWriter, SlotsAreFilledOnce) {
  ResultSlot slot = NewResultSlot();
  EXPECT_FALSE(slot->TryRecv().has_value());
  EXPECT_TRUE(slot->TrySend("one"));
  EXPECT_FALSE(slot->TrySend("two"));
  EXPECT_EQ(slot->TryRecv(), "one");
  EXPECT_FALSE(slot->TryRecv().has_value());
}

TEST(OrderedWriter, CloseWithNothingQueuedWritesNothing) {
  RecordingWriter w;
  OrderedWriter writer(w, 1);
  EXPECT_TRUE(writer.Close());
  EXPECT_EQ(w.calls(), 0u);
}

// With a loop, lines that are all finished only after the input has ended
// (the loop fills them while Close runs it) are written by the closing
// thread itself, together, and no writer thread is started for them.
TEST(OrderedWriter, WithALoopLinesFinishedAfterTheInputAreWrittenByTheClosingThread) {
  RecordingWriter w;
  Loop loop;
  OrderedWriter writer(w, 8, &loop);
  std::vector<ResultSlot> slots;
  for (int i = 0; i < 3; i++) {
    slots.push_back(NewResultSlot());
    writer.Enqueue(slots.back());
  }
  for (int i = 2; i >= 0; i--) {
    loop.Post([slot = slots[i], i] { (void)slot->TrySend("line" + std::to_string(i)); });
  }
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(w.writes(), (std::vector<std::string>{"line0\nline1\nline2\n"}));
  EXPECT_EQ(w.writers(), (std::vector<std::thread::id>{std::this_thread::get_id()}));
}

// A line finished while the input goes on is written at once, without
// waiting for Close.
TEST(OrderedWriter, WithALoopALineFinishedBeforeCloseIsWrittenAtOnce) {
  RecordingWriter w;
  Loop loop;
  OrderedWriter writer(w, 8, &loop);
  ResultSlot first = NewResultSlot();
  ResultSlot second = NewResultSlot();
  writer.Enqueue(first);
  writer.Enqueue(second);
  ASSERT_TRUE(first->TrySend("line0"));
  EXPECT_TRUE(WaitForOutput(w, "line0\n"));
  ASSERT_TRUE(second->TrySend("line1"));
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(w.joined(), "line0\nline1\n");
}

// At Close, a finished line is not held back for a later one that is not:
// the later one is finished only once the first is out.
TEST(OrderedWriter, WithALoopAtCloseNoLineWaitsForALaterOne) {
  RecordingWriter w;
  Loop loop;
  OrderedWriter writer(w, 8, &loop);
  ResultSlot first = NewResultSlot();
  ResultSlot second = NewResultSlot();
  writer.Enqueue(first);
  writer.Enqueue(second);
  loop.Post([first] { (void)first->TrySend("line0"); });
  std::jthread filler([&] {
    if (WaitForOutput(w, "line0\n")) (void)second->TrySend("line1");
    // Without the first line, the test fails; the slot is filled all the
    // same, so that Close ends.
    (void)second->TrySend("late");
  });
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(w.joined(), "line0\nline1\n");
}

// With a loop and a queue of one, lines keep flowing: the writer thread
// starts when the queue is full.
TEST(OrderedWriter, WithALoopAFullQueueStartsTheWriter) {
  RecordingWriter w;
  Loop loop;
  OrderedWriter writer(w, 1, &loop);
  std::vector<std::jthread> fillers;
  std::string want;
  for (int i = 0; i < 20; i++) {
    ResultSlot slot = NewResultSlot();
    writer.Enqueue(slot);
    fillers.emplace_back([slot, i] { (void)slot->TrySend("line" + std::to_string(i)); });
    want += "line" + std::to_string(i) + "\n";
  }
  ASSERT_TRUE(writer.Close());
  fillers.clear();
  EXPECT_EQ(w.joined(), want);
}

}  // namespace
}  // namespace tavrik::pipeline
