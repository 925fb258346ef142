// A test clock: time moves only when the test says so. Sleepers block until
// the clock has passed their wake-up time, so a thread that sleeps 1000 ms
// wakes exactly when the test advances the clock by 1000 ms.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zr/os/clock.h"

namespace zr::test {

class FakeClock : public os::Clock {
 public:
  explicit FakeClock(uint64_t start = 1000000) : now_(start) {}
  uint64_t Now() override;
  void Sleep(uint64_t ms) override;
  void Advance(uint64_t ms);
  // Waits (real time, up to timeout_ms) until n threads are asleep on this clock.
  bool WaitForSleepers(int n, uint32_t timeout_ms = 5000);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t now_;
  int sleepers_ = 0;
};

// Installs a FakeClock for the lifetime of the object and restores the system clock after.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(uint64_t start = 1000000);
  ~ScopedFakeClock();
  FakeClock& operator*() { return *clock_; }
  FakeClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<FakeClock> clock_;
};

}  // namespace zr::test
