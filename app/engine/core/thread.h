// Worker threads and the two small synchronisation owners every module uses.
//
// CThread is the base of every long-running worker. An object is owned by
// std::shared_ptr; CThread::Start moves one reference into the new thread,
// which runs Run() and then drops that reference, so an object nobody else
// holds is destroyed on its own thread right after Run returns ("deletes
// itself"), while an owner that keeps a reference decides the lifetime
// itself. Start never touches the object once the thread may be running:
// the id comes back from zr::os::StartThread, and the thread records its own
// id in the object before Run starts. The thread is detached at creation, so
// there is no handle to close or join; stop requests are flags the thread
// polls plus a wake-up (a semaphore release, an event, or cancelling the
// socket it waits on).
//
// The engine's threads also form one group (a wait group): each counts from
// Start until its body has ended, that is Run has returned and the thread's
// reference (with the destructor it may run) is gone. The program's exit stops
// the sessions and then waits for the group, bounded (StopEngineAndWait in
// engine/shutdown): the threads keep their own rules (flags, wake-ups,
// self-deletion), the wait only watches the count.
//
// CCriticalSection is a recursive lock (usable with std::lock_guard);
// CSemaphore a counting semaphore with a maximum that refuses a release past
// it, as the Windows objects they stand for behave.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "zr/os/sync.h"

namespace zr {

class CThread {
 public:
  CThread() = default;
  virtual ~CThread() = default;
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Runs self->Run() on a new thread, which holds `self` until Run returns.
  // Returns the new thread's id, or 0 when no thread could be created or the
  // object was started before (a thread object is started once). `self` is
  // the caller's to drop afterwards; keeping a copy keeps the object alive.
  static uint32_t Start(std::shared_ptr<CThread> self);

  // The id of the thread running this object (0 until it has begun). The
  // starter should use the value Start returned instead.
  uint32_t thread_id() const { return thread_id_.load(std::memory_order_acquire); }
  // True once Start has handed the object to a thread.
  bool started() const { return started_.load(std::memory_order_acquire); }

 protected:
  // The thread body.
  virtual void Run() = 0;

 private:
  std::atomic<uint32_t> thread_id_{0};
  std::atomic<bool> started_{false};
};

// Engine threads whose body has not ended yet.
int RunningEngineThreads();
// Waits until no engine thread runs: true when none is left, false when some
// still run after timeout_ms. Never call it from an engine thread (it would
// wait for itself).
bool WaitForEngineThreads(uint32_t timeout_ms);

// A recursive lock, as a Windows critical section is.
class CCriticalSection {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }
  bool try_lock() { return lock_.try_lock(); }

 private:
  os::RecursiveLock lock_;
};

// A counting semaphore with a maximum count.
class CSemaphore {
 public:
  CSemaphore(int32_t initial, int32_t maximum) : sem_(initial, maximum) {}
  CSemaphore(const CSemaphore&) = delete;
  CSemaphore& operator=(const CSemaphore&) = delete;

  // False (count unchanged) when the count would pass the maximum.
  bool Release(int32_t n = 1) { return sem_.Release(n); }
  // True when a count was taken, false on time-out.
  bool Wait(uint32_t timeout_ms = os::kInfinite) { return sem_.Wait(timeout_ms); }
  int32_t count() const { return sem_.count(); }

 private:
  os::CountingSemaphore sem_;
};

}  // namespace zr
