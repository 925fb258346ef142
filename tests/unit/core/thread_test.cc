// CThread lifetimes (self-ending objects are destroyed on their own thread,
// owned ones by their owner) and TimerThread ticking on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/core/thread.h"
#include "engine/core/timer_thread.h"
#include "support/fake_clock.h"
#include "zr/os/sync.h"
#include "zr/os/thread.h"

namespace zr {
namespace {

struct Probe {
  os::Event go{true, false};
  os::Event destroyed{true, false};
  std::atomic<uint32_t> run_thread{0};
  std::atomic<uint32_t> dtor_thread{0};
};

class Worker : public CThread {
 public:
  explicit Worker(std::shared_ptr<Probe> p) : p_(std::move(p)) {}
  ~Worker() override {
    p_->dtor_thread.store(os::CurrentThreadId());
    p_->destroyed.Set();
  }

 protected:
  void Run() override {
    p_->run_thread.store(thread_id());
    p_->go.Wait();
  }

 private:
  std::shared_ptr<Probe> p_;
};

TEST(CThread, SelfEndingObjectIsDestroyedOnItsOwnThread) {
  // Many short lives: ASan sees every object freed once, TSan no race
  // between the starter and the thread that frees the object.
  for (int i = 0; i < 200; ++i) {
    auto probe = std::make_shared<Probe>();
    auto w = std::make_shared<Worker>(probe);
    if (i % 2 == 0) probe->go.Set();  // half of them may end before Start returns
    const uint32_t id = CThread::Start(std::move(w));
    ASSERT_NE(id, 0u);
    probe->go.Set();
    ASSERT_TRUE(probe->destroyed.Wait(5000));
    EXPECT_EQ(probe->dtor_thread.load(), id);
    EXPECT_EQ(probe->run_thread.load(), id);
    EXPECT_NE(id, os::CurrentThreadId());
  }
}

TEST(CThread, OwnerKeepsObjectAliveAfterRunAndStartsItOnce) {
  auto probe = std::make_shared<Probe>();
  auto w = std::make_shared<Worker>(probe);
  const uint32_t id = CThread::Start(w);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(w->started());
  EXPECT_EQ(CThread::Start(w), 0u);  // a thread object runs once
  probe->go.Set();
  // The thread lets go of its reference once Run has returned.
  for (int i = 0; i < 5000 && w.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(w.use_count(), 1);
  EXPECT_FALSE(probe->destroyed.IsSet());
  EXPECT_EQ(w->thread_id(), id);
  w.reset();
  EXPECT_TRUE(probe->destroyed.IsSet());
  EXPECT_EQ(probe->dtor_thread.load(), os::CurrentThreadId());
  EXPECT_EQ(CThread::Start(nullptr), 0u);
}

// A worker that takes its time to be destroyed: the group counts it until
// its destructor has finished.
class SlowToEnd : public CThread {
 public:
  SlowToEnd(os::Event* go, std::atomic<int>* ended) : go_(go), ended_(ended) {}
  ~SlowToEnd() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended_->fetch_add(1);
  }

 protected:
  void Run() override { go_->Wait(); }

 private:
  os::Event* go_;
  std::atomic<int>* ended_;
};

TEST(CThread, TheThreadGroupWaitsForRunAndDestructor) {
  ASSERT_TRUE(WaitForEngineThreads(10000));  // what earlier tests in this process left
  os::Event go{true, false};
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) ASSERT_NE(CThread::Start(std::make_shared<SlowToEnd>(&go, &ended)), 0u);
  EXPECT_EQ(RunningEngineThreads(), 3);
  EXPECT_FALSE(WaitForEngineThreads(30));  // bounded: they are still waiting
  go.Set();
  EXPECT_TRUE(WaitForEngineThreads(10000));
  EXPECT_EQ(ended.load(), 3);  // every destructor had finished
  EXPECT_EQ(RunningEngineThreads(), 0);
  EXPECT_EQ(CThread::Start(nullptr), 0u);  // no thread, no member
  EXPECT_EQ(RunningEngineThreads(), 0);
}

TEST(CCriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CCriticalSection cs;
  std::lock_guard<CCriticalSection> outer(cs);
  { std::lock_guard<CCriticalSection> inner(cs); }
  bool other_got_it = true;
  std::thread t([&] { other_got_it = cs.try_lock(); });
  t.join();
  EXPECT_FALSE(other_got_it);
}

TEST(CSemaphore, RefusesPastMaximum) {
  CSemaphore s(0, 2);
  EXPECT_TRUE(s.Release());
  EXPECT_TRUE(s.Release());
  EXPECT_FALSE(s.Release());
  EXPECT_EQ(s.count(), 2);
  EXPECT_TRUE(s.Wait(0));
  EXPECT_TRUE(s.Wait(0));
  EXPECT_FALSE(s.Wait(10));
}

class TrackedTimer : public TimerThread {
 public:
  TrackedTimer(std::function<bool()> cb, std::shared_ptr<os::Event> destroyed)
      : TimerThread("SessionTimer", std::move(cb)), destroyed_(std::move(destroyed)) {}
  ~TrackedTimer() override { destroyed_->Set(); }

 private:
  std::shared_ptr<os::Event> destroyed_;
};

// Waits (real time) until the counter reaches n.
bool WaitForCount(const std::atomic<int>& c, int n) {
  for (int i = 0; i < 5000; ++i) {
    if (c.load() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(TimerThread, TicksEverySecondAndEndsOnFalse) {
  test::ScopedFakeClock clock;
  std::atomic<int> calls{0};
  auto destroyed = std::make_shared<os::Event>(true, false);
  auto timer = std::make_shared<TrackedTimer>([&] { return calls.fetch_add(1) + 1 < 3; }, destroyed);
  EXPECT_EQ(timer->name(), "SessionTimer");
  ASSERT_NE(CThread::Start(std::move(timer)), 0u);

  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(999);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), 0);  // not before a whole second
  clock->Advance(1);
  ASSERT_TRUE(WaitForCount(calls, 1));

  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(1000);
  ASSERT_TRUE(WaitForCount(calls, 2));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(1000);
  ASSERT_TRUE(destroyed->Wait(5000));  // third call said false: ended and freed
  EXPECT_EQ(calls.load(), 3);
  EXPECT_FALSE(clock->WaitForSleepers(1, 50));
}

TEST(TimerThread, StopEndsAtNextTickWithoutCallback) {
  test::ScopedFakeClock clock;
  std::atomic<int> calls{0};
  auto destroyed = std::make_shared<os::Event>(true, false);
  auto timer = std::make_shared<TrackedTimer>([&] { return ++calls, true; }, destroyed);
  std::weak_ptr<TrackedTimer> weak = timer;
  ASSERT_NE(CThread::Start(timer), 0u);
  timer.reset();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  if (auto t = weak.lock()) t->Stop();
  clock->Advance(1000);
  ASSERT_TRUE(destroyed->Wait(5000));
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace zr
