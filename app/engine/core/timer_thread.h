// TimerThread: a named one-second ticker ("KeepAliveTimer", "PairingTimer",
// "SessionTimer").
//
// Its thread sleeps 1000 ms on the program's clock (zr::os::SleepMs, so
// tests drive it with a fake clock), then calls the callback; the first call
// thus comes one second after the start. It ends when the callback returns
// false or when Stop() was called (seen after the sleep, before the next
// call). The callback runs on the timer's thread; whatever it touches is
// guarded by its owner. Start it with CThread::Start(std::make_shared<...>);
// with no other reference kept it frees itself when it ends.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "engine/core/thread.h"

namespace zr {

class TimerThread : public CThread {
 public:
  TimerThread(std::string name, std::function<bool()> callback)
      : name_(std::move(name)), callback_(std::move(callback)) {}

  const std::string& name() const { return name_; }
  // The timer ends at its next tick without calling the callback again.
  void Stop() { stop_.store(true, std::memory_order_release); }
  bool stopped() const { return stop_.load(std::memory_order_acquire); }

 protected:
  void Run() override;

 private:
  const std::string name_;
  std::function<bool()> callback_;
  std::atomic<bool> stop_{false};
};

}  // namespace zr
