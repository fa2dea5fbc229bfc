// The loop's reading of the program's input on Windows: an anonymous pipe,
// as a parent gives it, read by the loop's reader thread a chunk ahead.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/loop.h"

namespace tavrik {
namespace {

struct pipeEnds {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  pipeEnds() { EXPECT_TRUE(CreatePipe(&r, &w, nullptr, 0)); }
  ~pipeEnds() {
    if (r != nullptr) CloseHandle(r);
    CloseWriter();
  }
  void Write(std::string_view s) {
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(w, s.data(), static_cast<DWORD>(s.size()), &put, nullptr));
    ASSERT_EQ(put, s.size());
  }
  void CloseWriter() {
    if (w != nullptr) CloseHandle(w);
    w = nullptr;
  }
};

std::string ReadAll(Loop& loop, HANDLE h) {
  std::string all;
  char buf[7];
  for (;;) {
    auto n = loop.ReadInput(h, buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), io::kEOF)) << n.error().message();
      return all;
    }
    all.append(buf, *n);
  }
}

// While the input has nothing, the loop runs: what another thread hands it
// is done at once, not after the next input arrives.
TEST(LoopWin, WaitingForInputRunsWhatIsPosted) {
  Loop loop;
  pipeEnds p;
  std::thread helper([&] {
    loop.Post([&] {
      // Only now is there input: the read could not have returned before
      // the handler ran.
      p.Write("x\r\n\x1a" "y");
      p.CloseWriter();
    });
  });
  EXPECT_EQ(ReadAll(loop, p.r), "x\r\n\x1a" "y");
  helper.join();
}

// More than one chunk, in reads smaller than the chunk, arrives whole and in
// order, and the end of the pipe is the end of the input, for good.
TEST(LoopWin, ReadsEverythingThenTheEnd) {
  Loop loop;
  pipeEnds p;
  std::string sent;
  for (int i = 0; sent.size() < (200 << 10); i++) sent += std::to_string(i) + ",";
  std::thread writer([&] {
    p.Write(sent);
    p.CloseWriter();
  });
  EXPECT_EQ(ReadAll(loop, p.r), sent);
  writer.join();
  char c;
  auto again = loop.ReadInput(p.r, &c, 1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), io::kEOF));
}

// A loop that goes while its reader waits for input that never comes does
// not wait for it.
TEST(LoopWin, GoesWhileTheReaderWaits) {
  pipeEnds p;
  {
    Loop loop;
    p.Write("a");
    char c;
    auto got = loop.ReadInput(p.r, &c, 1);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(c, 'a');
  }
  SUCCEED() << "the loop ended with its reader blocked on an open, empty pipe";
}

}  // namespace
}  // namespace tavrik
