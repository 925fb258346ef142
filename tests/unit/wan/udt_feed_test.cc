// UdtStartFeed: what the UDT send loop hands over while the congestion
// control is in slow start (one window per rate-control step), and that it
// lets everything go once slow start is over.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/wan/udt_link.h"

namespace zr {
namespace {

constexpr int kPayload = 1336;  // the payload of one packet with our MSS

struct FeedStep {
  const char* what;
  uint64_t now_ms;
  double period_us;
  int window;
  int left;
  int took;  // handed to UDT after the call (Took)
  int want;  // Allow's result
  uint64_t want_wait_ms;
  bool want_over;
};

TEST(UdtStartFeed, OneWindowPerStepUntilSlowStartEnds) {
  const std::vector<FeedStep> steps = {
      {"the first call opens a step of one window", 1000, 1.0, 128, 1 << 20, 128 * kPayload, 128 * kPayload, 0, false},
      {"the window is spent: wait for the step's end", 1005, 1.0, 128, 1 << 20, 0, 0, 6, false},
      {"still inside the step", 1010, 1.0, 256, 1 << 20, 0, 0, 1, false},
      {"the next step: the window the control has now", 1011, 1.0, 256, 1 << 20, 4000, 256 * kPayload, 0, false},
      {"less than the rest of the window is asked", 1012, 1.0, 256, 1000, 1000, 1000, 0, false},
      {"what is left of the window", 1013, 1.0, 512, 1 << 20, 256 * kPayload - 5000, 256 * kPayload - 5000, 0, false},
      {"a control that reports no window still gets a packet a step", 1022, 1.0, 0, 1 << 20, kPayload, kPayload, 0,
       false},
      {"the control set a pace: slow start is over", 1023, 7.5, 900, 1 << 20, 1 << 20, 1 << 20, 0, true},
      {"and stays over, whatever the period", 1024, 1.0, 900, 1 << 22, 1 << 22, 1 << 22, 0, true},
  };
  UdtStartFeed feed;
  for (const FeedStep& s : steps) {
    SCOPED_TRACE(s.what);
    uint64_t wait = 99;
    EXPECT_EQ(feed.Allow(s.now_ms, s.period_us, s.window, kPayload, s.left, &wait), s.want);
    EXPECT_EQ(wait, s.want_wait_ms);
    EXPECT_EQ(feed.over(), s.want_over);
    feed.Took(s.took);
  }
}

TEST(UdtStartFeed, EndedFeedLetsEverythingGo) {
  UdtStartFeed feed;
  feed.End();
  uint64_t wait = 99;
  EXPECT_EQ(feed.Allow(5, 1.0, 128, kPayload, 10 << 20, &wait), 10 << 20);
  EXPECT_EQ(wait, 0u);
}

}  // namespace
}  // namespace zr
