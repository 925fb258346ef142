// The UI loop's queue: posting order, tasks, the limit, and Quit.
#include "zr/os/ui_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zr::os {
namespace {

// Tasks and messages share one queue: with a limit of 3, messages 1 and 2 plus the task fill it
// before Run starts. The task runs itself and is not passed to the handler, so 99 stands alone
// after 1 and 2.
TEST(UiLoopTest, MessagesRunInOrderUntilQuitAndTheLimitRefusesMore) {
  std::unique_ptr<UiLoop> loop = CreateQueueUiLoop(3);
  std::vector<uint32_t> seen;
  for (uint32_t id = 1; id <= 2; ++id) {
    UiMessage m;
    m.id = id;
    EXPECT_TRUE(loop->Post(std::move(m)));
  }
  UiMessage task;
  task.task = [&] {
    seen.push_back(99);
    EXPECT_TRUE(loop->OnUiThread());
    loop->Quit(7);
  };
  EXPECT_TRUE(loop->Post(std::move(task)));
  EXPECT_FALSE(loop->Post(UiMessage{}));  // the fourth waits past the limit
  // Even the thread that later calls Run does not count as the UI thread yet; inside the task the
  // same question is answered with true.
  EXPECT_FALSE(loop->OnUiThread());
  const int code = loop->Run([&](UiMessage& m) { seen.push_back(m.id); });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 99}));
  EXPECT_FALSE(loop->Post(UiMessage{}));  // ended
}

// Quit is posted last by the same thread, so posting order guarantees that all 100 messages are
// counted first. The limit of 10000 leaves ample room for these 101 posts, whose results are not
// checked.
TEST(UiLoopTest, PostsFromOtherThreadsWakeTheLoop) {
  std::unique_ptr<UiLoop> loop = CreateQueueUiLoop(10000);
  int count = 0;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      UiMessage m;
      m.id = 1;
      loop->Post(std::move(m));
    }
    UiMessage last;
    last.task = [&] { loop->Quit(0); };
    loop->Post(std::move(last));
  });
  loop->Run([&](UiMessage&) { ++count; });
  poster.join();
  EXPECT_EQ(count, 100);
}

}  // namespace
}  // namespace zr::os
