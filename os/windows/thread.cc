// Windows: detached threads from _beginthreadex, which hands back the new
// thread's id at creation, so the starter never waits on the new thread and
// never touches what the thread owns. The body is moved to the heap and owned
// by the thread from the moment the thread exists.
#include <windows.h>
// process.h declares _beginthreadex.
#include <process.h>

#include <memory>
#include <new>

#include "zr/os/thread.h"

namespace zr::os {

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

namespace {

struct ThreadStart {
  std::function<void()> body;
};

unsigned __stdcall ThreadEntry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->body();
  return 0;
}

}  // namespace

uint32_t StartThread(std::function<void()> body) {
  auto* start = new (std::nothrow) ThreadStart{std::move(body)};
  if (!start) return 0;
  unsigned id = 0;
  const uintptr_t handle = _beginthreadex(nullptr, 0, ThreadEntry, start, 0, &id);
  if (handle == 0) {
    delete start;
    return 0;
  }
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return id;
}

}  // namespace zr::os
