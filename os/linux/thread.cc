// Linux: detached threads over std::thread. The new thread reports its OS id through
// a promise before it runs the body, so the starter never reads anything the
// thread owns once the body may have begun.
#include "zr/os/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <system_error>
#include <thread>

namespace zr::os {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint32_t StartThread(std::function<void()> body) {
  std::promise<uint32_t> id_promise;
  std::future<uint32_t> id = id_promise.get_future();
  try {
    std::thread t([p = std::move(id_promise), b = std::move(body)]() mutable {
      p.set_value(CurrentThreadId());
      b();
    });
    t.detach();
  } catch (const std::system_error&) {
    return 0;
  }
  return id.get();
}

}  // namespace zr::os
