// The injectable clock: the installed Clock when a test set one, else the
// system's tick and sleep. The tick is read on hot paths, so without an
// installed clock it costs one atomic load and no lock.
#include "zr/os/clock.h"

#include <atomic>
#include <mutex>

namespace zr::os {
namespace {

std::mutex g_clock_mutex;
std::shared_ptr<Clock> g_clock;        // guarded by g_clock_mutex
std::atomic<bool> g_installed{false};  // lets the common case skip the lock

std::shared_ptr<Clock> Installed() {
  if (!g_installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> g(g_clock_mutex);
  return g_clock;
}

}  // namespace

uint64_t TickCount64() {
  auto c = Installed();
  return c ? c->Now() : SystemTickCount64();
}

void SleepMs(uint64_t ms) {
  auto c = Installed();
  if (c) {
    c->Sleep(ms);
  } else {
    SystemSleepMs(ms);
  }
}

void SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard<std::mutex> g(g_clock_mutex);
  g_installed.store(clock != nullptr, std::memory_order_release);
  g_clock = std::move(clock);
}

}  // namespace zr::os
