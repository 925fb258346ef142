// The injectable clock, the random source and detached threads.
#include "zr/os/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "zr/os/random.h"
#include "zr/os/thread.h"

namespace zr::os {
namespace {

// Checks the tick through TickCount64 and the wait through SleepMs, first on the system clock and
// then with a ScopedFakeClock that takes over both, for other threads too, until its scope ends.
// The random and thread tests stand apart and share no state with these.
TEST(Clock, SystemTickIsMonotonicAndFollowsSleep) {
  uint64_t last = TickCount64();
  for (int i = 0; i < 10000; ++i) {
    uint64_t now = TickCount64();
    ASSERT_GE(now, last);
    last = now;
  }
  uint64_t before = TickCount64();
  SleepMs(30);
  uint64_t spent = TickCount64() - before;
  EXPECT_GE(spent, 14u);  // GetTickCount64 moves in steps of up to 16 ms
  EXPECT_LT(spent, 1000u);
}

TEST(Clock, FakeClockReplacesTickAndSleepUntilRemoved) {
  {
    test::ScopedFakeClock clock(5000);
    EXPECT_EQ(TickCount64(), 5000u);
    clock->Advance(250);
    EXPECT_EQ(TickCount64(), 5250u);

    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
      SleepMs(1000);
      woke = true;
    });
    // The sleeper must be waiting before time moves. It starts at 5250 and is due at 6250, so 999
    // leaves it one short at 6249. Had it begun only after that advance, it would be due at 7249
    // and join() would hang.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(999);
    // Real time, since SleepMs would block on the fake clock; it gives a thread woken too early
    // the chance to set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke.load());
    clock->Advance(1);
    sleeper.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(TickCount64(), 6250u);
  }
  // The system clock is back.
  uint64_t sys = SystemTickCount64();
  uint64_t now = TickCount64();
  EXPECT_LE(sys, now);
  EXPECT_LT(now - sys, 1000u);
}

TEST(Random, FillsWithChangingBytes) {
  unsigned char a[32], b[32], zero[32] = {};
  ASSERT_TRUE(RandomFill(a, sizeof(a)));
  ASSERT_TRUE(RandomFill(b, sizeof(b)));
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
  EXPECT_NE(std::memcmp(a, zero, sizeof(a)), 0);
  // Not one repeated byte either, and a large fill works.
  EXPECT_FALSE(std::all_of(a, a + sizeof(a), [&](unsigned char c) { return c == a[0]; }));
  std::vector<unsigned char> big(1 << 20);
  ASSERT_TRUE(RandomFill(big.data(), big.size()));
  // Of 1048576 bytes about 4096 should be zero; the bound of 8192 leaves room for chance.
  size_t zeros = static_cast<size_t>(std::count(big.begin(), big.end(), 0));
  EXPECT_LT(zeros, big.size() / 128);  // about 1/256 expected
  EXPECT_TRUE(RandomFill(nullptr, 0));
}

TEST(Thread, StartThreadReportsTheNewThreadsId) {
  std::promise<uint32_t> seen;
  std::future<uint32_t> f = seen.get_future();
  // Shared ownership keeps the promise alive for the new thread even if the ASSERT below returns
  // first.
  auto p = std::make_shared<std::promise<uint32_t>>(std::move(seen));
  uint32_t id = StartThread([p] { p->set_value(CurrentThreadId()); });
  ASSERT_NE(id, 0u);
  EXPECT_EQ(f.get(), id);
  EXPECT_NE(id, CurrentThreadId());
}

}  // namespace
}  // namespace zr::os
