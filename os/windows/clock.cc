// Windows clock: GetTickCount64 (counts through suspend) and Sleep in steps
// it takes.
#include <windows.h>

#include "zr/os/clock.h"

namespace zr::os {

uint64_t SystemTickCount64() { return GetTickCount64(); }

void SystemSleepMs(uint64_t ms) {
  while (ms > 0) {
    DWORD step = ms > 0x7FFFFFFFull ? 0x7FFFFFFFu : static_cast<DWORD>(ms);
    Sleep(step);
    ms -= step;
  }
}

}  // namespace zr::os
