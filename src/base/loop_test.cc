#include "base/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "base/io.h"

namespace tavrik {
namespace {

struct pipeEnds {
  int r = -1;
  int w = -1;
  pipeEnds() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~pipeEnds() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void CloseWriter() {
    close(w);
    w = -1;
  }
};

std::string ReadAll(Loop& loop, int fd) {
  std::string all;
  char buf[7];
  for (;;) {
    auto n = loop.ReadInput(fd, buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), io::kEOF)) << n.error().message();
      return all;
    }
    all.append(buf, *n);
  }
}

// While the input has nothing, the loop runs: what another thread hands it
// is done at once, not after the next input arrives.
TEST(Loop, WaitingForInputRunsWhatIsPosted) {
  Loop loop;
  pipeEnds p;
  std::atomic<bool> ran{false};
  std::thread helper([&] {
    loop.Post([&] {
      ran = true;
      // Only now is there input: the read above could not have returned
      // before the handler ran.
      ASSERT_EQ(write(p.w, "x", 1), 1);
    });
  });
  char c;
  auto n = loop.ReadInput(p.r, &c, 1);
  helper.join();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(c, 'x');
  EXPECT_TRUE(ran);
}

// Blocking or not, a pipe, or a regular file: every byte, then the end; a
// pipe whose data came before its end is read to the end, not left waiting.
TEST(Loop, ReadsEveryKindOfInputToItsEnd) {
  const std::string text = "first line\nsecond line\nlast, without a line feed";
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking pipe" : "blocking pipe");
    Loop loop;
    pipeEnds p;
    if (nonblocking) fcntl(p.r, F_SETFL, fcntl(p.r, F_GETFL) | O_NONBLOCK);
    std::thread writer([&] {
      for (char c : text) ASSERT_EQ(write(p.w, &c, 1), 1);
      p.CloseWriter();
    });
    std::string got = ReadAll(loop, p.r);
    writer.join();
    EXPECT_EQ(got, text);
    // The flag the reader found is the flag it leaves.
    EXPECT_EQ((fcntl(p.r, F_GETFL) & O_NONBLOCK) != 0, nonblocking);
  }
  {
    SCOPED_TRACE("regular file");
    Loop loop;
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    fflush(f);
    int fd = fileno(f);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(ReadAll(loop, fd), text);
    fclose(f);
  }
}

TEST(Loop, RunUntilReturnsOnceAnotherThreadMakesItTrue) {
  Loop loop;
  std::atomic<bool> done{false};
  std::thread other([&] {
    done = true;
    loop.Wake();
  });
  loop.RunUntil([&] { return done.load(); });
  other.join();
  EXPECT_TRUE(done);
}

// The loop keeps running on its own thread, and a runner on another thread
// can take over once it stops.
TEST(Loop, RunsInTheBackgroundUntilStopped) {
  Loop loop;
  ASSERT_TRUE(loop.RunInBackground());
  std::atomic<int> ran{0};
  std::atomic<bool> first{false};
  loop.Post([&] {
    ran++;
    first = true;
  });
  while (!first) std::this_thread::yield();
  loop.StopBackground();
  loop.Post([&] { ran++; });
  loop.RunUntil([&] { return ran.load() == 2; });
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace tavrik
