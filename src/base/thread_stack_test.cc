// Threads get the stack the program asks for: deeply nested JSON is read,
// copied and freed recursively on whichever thread holds it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <thread>

#include "base/task.h"

namespace tavrik {
namespace {

constexpr size_t kEightMiB = size_t{8} << 20;

// The size of the calling thread's stack (its reserve, on Windows).
size_t CurrentStackSize() {
#ifdef _WIN32
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<size_t>(high - low);
#else
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
#endif
}

TEST(ThreadStack, NewThreadsGetEightMiB) {
#ifndef _WIN32
  // The size is the process's default from now on: the other tests of this
  // program get theirs back afterwards.
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  struct Restore {
    pthread_attr_t* attr;
    ~Restore() {
      pthread_setattr_default_np(attr);
      pthread_attr_destroy(attr);
    }
  } restore{&saved};
#endif
  ASSERT_TRUE(SetThreadStackSize(kEightMiB));
  size_t size = 0;
  std::thread([&] { size = CurrentStackSize(); }).join();
  EXPECT_GE(size, kEightMiB);
#ifdef _WIN32
  // Fixed when the program was linked: the main thread has it too, and more
  // cannot be had.
  EXPECT_GE(CurrentStackSize(), kEightMiB);
  EXPECT_FALSE(SetThreadStackSize(kEightMiB * 4));
#endif
}

}  // namespace
}  // namespace tavrik
