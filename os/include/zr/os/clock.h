// The one clock and the one sleep of the program.
//
// Every interval and time-out of the system is measured in 64-bit
// milliseconds of a monotonic tick that keeps counting through suspend
// (CLOCK_BOOTTIME on Linux, GetTickCount64 on Windows). Tests swap in their
// own Clock (see tests/support/fake_clock.h) so that time-out rules run in
// milliseconds of test time; SetClock(nullptr) restores the system clock.
#pragma once

#include <cstdint>
#include <memory>

namespace zr::os {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t Now() = 0;
  virtual void Sleep(uint64_t ms) = 0;
};

// The current clock (the system one unless a test installed another).
uint64_t TickCount64();
void SleepMs(uint64_t ms);
void SetClock(std::shared_ptr<Clock> clock);

// The system clock itself, whatever clock is installed (backend).
uint64_t SystemTickCount64();
void SystemSleepMs(uint64_t ms);

}  // namespace zr::os
