// Counting semaphores and events over a mutex and a condition variable.
#include "zr/os/sync.h"

#include <chrono>

namespace zr::os {

// Both classes change their state under the mutex and notify after releasing it, so a woken thread
// need not block on the notifier. Waits test a predicate, which absorbs spurious wakeups and lets
// an already available state pass at once.
CountingSemaphore::CountingSemaphore(int32_t initial, int32_t maximum) : count_(initial), max_(maximum) {}

bool CountingSemaphore::Release(int32_t n) {
  {
    std::lock_guard<std::mutex> g(m_);
    // All or nothing: with count 3 and maximum 4, releasing 2 fails and adds none. Subtracting
    // from the maximum avoids overflowing the sum.
    if (n <= 0 || count_ > max_ - n) return false;
    count_ += n;
  }
  if (n == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
  return true;
}

bool CountingSemaphore::Wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> l(m_);
  if (timeout_ms == kInfinite) {
    cv_.wait(l, [this] { return count_ > 0; });
  } else if (!cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [this] { return count_ > 0; })) {
    return false;
  }
  --count_;
  return true;
}

int32_t CountingSemaphore::count() const {
  std::lock_guard<std::mutex> g(m_);
  return count_;
}

Event::Event(bool manual_reset, bool initially_set) : manual_(manual_reset), set_(initially_set) {}

void Event::Set() {
  {
    std::lock_guard<std::mutex> g(m_);
    set_ = true;
  }
  cv_.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> g(m_);
  set_ = false;
}

bool Event::Wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> l(m_);
  if (timeout_ms == kInfinite) {
    cv_.wait(l, [this] { return set_; });
  } else if (!cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [this] { return set_; })) {
    return false;
  }
  // Cleared under the lock, so of all the threads Set wakes, one passes and the others wait on.
  if (!manual_) set_ = false;
  return true;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> g(m_);
  return set_;
}

}  // namespace zr::os
