// TimerThread::Run: sleep a second, check the stop flag, call back; repeat
// until the callback says false.
#include "engine/core/timer_thread.h"

#include "zr/os/clock.h"

namespace zr {

void TimerThread::Run() {
  while (!stopped()) {
    os::SleepMs(1000);
    if (stopped() || !callback_ || !callback_()) return;
  }
}

}  // namespace zr
