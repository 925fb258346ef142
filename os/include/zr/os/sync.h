// Synchronisation objects: recursive critical sections, counting semaphores
// with a maximum, and events. Portable C++ over the standard library; waits
// are real time (the injected clock is for tick arithmetic and sleeps).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zr::os {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A recursive lock, as a Windows critical section is.
class RecursiveLock {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

// A counting semaphore that refuses a release past its maximum count, as
// ReleaseSemaphore does (the count is then left unchanged).
class CountingSemaphore {
 public:
  CountingSemaphore(int32_t initial, int32_t maximum);
  // False when the count would pass the maximum; the count stays as it was.
  bool Release(int32_t n = 1);
  // True when a count was taken, false on time-out.
  bool Wait(uint32_t timeout_ms = kInfinite);
  int32_t count() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int32_t count_;
  const int32_t max_;
};

// A manual- or auto-reset event.
class Event {
 public:
  explicit Event(bool manual_reset = false, bool initially_set = false);
  void Set();
  void Reset();
  // True when the event was set (an auto-reset event is then reset), false on time-out.
  bool Wait(uint32_t timeout_ms = kInfinite);
  bool IsSet() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  const bool manual_;
  bool set_;
};

}  // namespace zr::os
