/*
 * Implements a manually advanced clock on one mutex and one condition variable, which both wakes
 * sleepers when time moves and tells waiters when the number of sleepers changes.
 */
#include "support/fake_clock.h"

#include <chrono>

namespace zr::test {

uint64_t FakeClock::Now() {
  std::lock_guard<std::mutex> g(m_);
  return now_;
}

void FakeClock::Sleep(uint64_t ms) {
  std::unique_lock<std::mutex> l(m_);
  const uint64_t until = now_ + ms;
  ++sleepers_;
  // Signals a thread in WaitForSleepers, which shares this condition variable, that the count has
  // grown.
  cv_.notify_all();
  cv_.wait(l, [&] { return now_ >= until; });
  --sleepers_;
  cv_.notify_all();
}

void FakeClock::Advance(uint64_t ms) {
  {
    std::lock_guard<std::mutex> g(m_);
    now_ += ms;
  }
  cv_.notify_all();
}

bool FakeClock::WaitForSleepers(int n, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return sleepers_ >= n; });
}

ScopedFakeClock::ScopedFakeClock(uint64_t start) : clock_(std::make_shared<FakeClock>(start)) { os::SetClock(clock_); }

ScopedFakeClock::~ScopedFakeClock() { os::SetClock(nullptr); }

}  // namespace zr::test
