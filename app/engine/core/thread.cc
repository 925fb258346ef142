// CThread::Start: hands the object's reference to a new detached thread.
//
// The only reference Start holds is moved into the thread's body before the
// thread exists; after zr::os::StartThread returns, Start reads nothing of the
// object (the thread may already have run, dropped the reference and freed
// it). When no thread can be created the body, and with it the reference, is
// destroyed on the caller's thread.
//
// The wait group: a count under one mutex with a condition variable. A
// Running token is made before the thread exists and travels in its body;
// it leaves the group after the body's last step, or, when no thread could
// be made, as the body (and the token's last holder) is destroyed on the
// caller's thread.
#include "engine/core/thread.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/core/never_destroyed.h"
#include "zr/os/thread.h"

namespace zr {

namespace {

struct Group {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
};

Group& TheGroup() {
  static NeverDestroyed<Group> group;
  return *group;
}

// One thread's membership of the group; Leave() is idempotent.
class Running {
 public:
  Running() {
    Group& g = TheGroup();
    std::lock_guard<std::mutex> lock(g.m);
    ++g.running;
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { Leave(); }

  void Leave() {
    if (!std::exchange(member_, false)) return;
    Group& g = TheGroup();
    std::lock_guard<std::mutex> lock(g.m);
    if (--g.running == 0) g.cv.notify_all();
  }

 private:
  bool member_ = true;
};

}  // namespace

uint32_t CThread::Start(std::shared_ptr<CThread> self) {
  if (!self || self->started_.exchange(true, std::memory_order_acq_rel)) return 0;
  auto running = std::make_shared<Running>();
  return os::StartThread([self = std::move(self), running = std::move(running)]() mutable {
    self->thread_id_.store(os::CurrentThreadId(), std::memory_order_release);
    self->Run();
    // The last reference, when this is it: the destructor runs here.
    self.reset();
    running->Leave();
  });
}

int RunningEngineThreads() {
  Group& g = TheGroup();
  std::lock_guard<std::mutex> lock(g.m);
  return g.running;
}

bool WaitForEngineThreads(uint32_t timeout_ms) {
  Group& g = TheGroup();
  std::unique_lock<std::mutex> lock(g.m);
  return g.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&g] { return g.running == 0; });
}

}  // namespace zr
