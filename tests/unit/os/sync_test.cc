/*
 * Checks the counting, timeout and wake-up rules of the semaphore, event and recursive lock. A
 * Wait with a time limit returns false when nothing arrives, so most checks run on one thread;
 * only the semaphore's wake-up test starts several.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zr/os/sync.h"

namespace zr::os {
namespace {

TEST(CountingSemaphore, RefusesReleasePastMaximumAndKeepsCount) {
  // The count goes 0, 1, 3; the next release would make 4 and is refused whole. One wait makes
  // room for one more, and releasing 0 is refused as well.
  CountingSemaphore s(0, 3);
  EXPECT_TRUE(s.Release());
  EXPECT_TRUE(s.Release(2));
  EXPECT_FALSE(s.Release());
  EXPECT_EQ(s.count(), 3);
  EXPECT_TRUE(s.Wait(0));
  EXPECT_TRUE(s.Release());
  EXPECT_FALSE(s.Release(0));
}

TEST(CountingSemaphore, WaitTimesOutWithoutCount) {
  CountingSemaphore s(0, 10);
  EXPECT_FALSE(s.Wait(20));
}

TEST(CountingSemaphore, EveryReleaseWakesOneWait) {
  CountingSemaphore s(0, 100000);
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        s.Wait();
        taken.fetch_add(1);
      }
    });
  }
  // Four threads take 1000 each, exactly the 4000 released here. Their waits have no time limit,
  // so a lost release would hang the joins.
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(s.Release());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(taken.load(), 4000);
  EXPECT_EQ(s.count(), 0);
}

TEST(Event, AutoResetWakesOnceManualStaysSet) {
  Event autoev(false, false);
  autoev.Set();
  EXPECT_TRUE(autoev.Wait(0));
  EXPECT_FALSE(autoev.Wait(0));

  Event manual(true, false);
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(10));
}

TEST(RecursiveLock, SameThreadMayReenter) {
  RecursiveLock l;
  l.lock();
  EXPECT_TRUE(l.try_lock());
  l.unlock();
  l.unlock();
}

}  // namespace
}  // namespace zr::os
