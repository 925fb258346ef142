// Threads of the OS layer: start a detached thread and learn its id.
#pragma once

#include <cstdint>
#include <functional>

namespace zr::os {

// Starts `body` on a new detached thread and returns the new thread's OS id
// (gettid / GetCurrentThreadId), or 0 when no thread could be created. The
// caller's objects must be kept alive by `body` itself (shared ownership):
// this function never touches anything after the thread may have finished.
uint32_t StartThread(std::function<void()> body);

// The calling thread's OS id.
uint32_t CurrentThreadId();

}  // namespace zr::os
