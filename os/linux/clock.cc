// Linux clock: CLOCK_BOOTTIME counts through suspend, as GetTickCount64 does.
#include <time.h>

#include <cerrno>

#include "zr/os/clock.h"

namespace zr::os {

uint64_t SystemTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void SystemSleepMs(uint64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace zr::os
