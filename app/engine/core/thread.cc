// CThread::Start: hands the object's reference to a new detached thread.
//
// The only reference Start holds is moved into the thread's body before the
// thread exists; after zr::os::StartThread returns, Start reads nothing of the
// object (the thread may already have run, dropped the reference and freed
// it). When no thread can be created the body, and with it the reference, is
// destroyed on the caller's thread.
#include "engine/core/thread.h"

#include <utility>

#include "zr/os/thread.h"

namespace zr {

uint32_t CThread::Start(std::shared_ptr<CThread> self) {
  if (!self || self->started_.exchange(true, std::memory_order_acq_rel)) return 0;
  return os::StartThread([self = std::move(self)]() mutable {
    self->thread_id_.store(os::CurrentThreadId(), std::memory_order_release);
    self->Run();
    // The last reference, when this is it: the destructor runs here.
    self.reset();
  });
}

}  // namespace zr
