/*
 * Sets the process-wide default attributes that later threads created without their own take, and
 * reads the soft stack limit for the first thread.
 */
#include <pthread.h>
#include <sys/resource.h>

#include "base/task.h"

namespace tavrik {

bool SetThreadStackSize(size_t bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, bytes) == 0 &&
            pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

bool MainThreadStackAtLeast(size_t bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return false;
  // RLIM_INFINITY is a marker, so it is tested by itself.
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes;
}

}  // namespace tavrik
