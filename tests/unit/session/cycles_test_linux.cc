// 200 connect/disconnect cycles leave no descriptor and no thread behind
// (counted in /proc/self/fd and /proc/self/task); memory is checked by the
// sanitizer builds running the same test.
#include <gtest/gtest.h>

#include <filesystem>

#include "session_env.h"

namespace zr::test {
namespace {

size_t CountEntries(const char* dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

using CyclesTest = SessionTest;

TEST_F(CyclesTest, TwoHundredCyclesLeakNothing) {
  StartServer();
  // One warm-up cycle so lazily made process objects exist before counting.
  auto cycle = [&](int i) {
    std::shared_ptr<ClientCon> client = StartClient(i % 2 == 0);
    ASSERT_TRUE(rec_.WaitCount("client_on:", i + 1)) << i << rec_.Dump();
    ASSERT_TRUE(WaitFor([&] { return CurrentServer().Get()->state() == 3; }));
    if (i % 2 == 0) {
      client->Stop("app");
    } else {
      ASSERT_TRUE(CurrentServer().Get()->QueueControl(TunnelRecordType::kServerEnd, 2));
    }
    ASSERT_TRUE(WaitFor([&] { return client.use_count() == 1 && !CurrentServerQueue(); })) << i;
    ASSERT_TRUE(WaitFor([&] { return CurrentServer().Get()->state() == 2 && !CurrentClientQueue(); })) << i;
  };
  cycle(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the warm-up timer ends
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t threads = CountEntries("/proc/self/task");
  for (int i = 1; i <= 200; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  // KeepAliveTimers end at their next tick after their session ended.
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/task") <= threads; }, 3000))
      << CountEntries("/proc/self/task") << " vs " << threads;
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/fd") <= fds; }, 3000))
      << CountEntries("/proc/self/fd") << " vs " << fds;
  EXPECT_EQ(rec_.Count("report:"), 200 + 1) << "each end reported once";
}

}  // namespace
}  // namespace zr::test
