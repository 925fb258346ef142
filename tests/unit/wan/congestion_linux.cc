// zr::CUDTCC against the rules of the program's rate control: the window
// constants, the rate-control interval, slow-start exits and the bounded
// decreases of one congestion period.
#include <gtest/gtest.h>

#include "engine/wan/udt_congestion.h"

namespace zr {
namespace {

class TestCc : public CUDTCC {
 public:
  uint64_t now = 1000000;
  void Set(int rcv_rate, int rtt, int bandwidth, double max_window, int32_t seq) {
    m_iRcvRate = rcv_rate;
    m_iRTT = rtt;
    m_iBandwidth = bandwidth;
    m_dMaxCWndSize = max_window;
    m_iSndCurrSeqNo = seq;
    m_iMSS = kUdtMss;
  }
  void SetPeriod(double p) { m_dPktSndPeriod = p; }

 protected:
  uint64_t NowUs() override { return now; }
};

TEST(Congestion, InitialWindowAndPacing) {
  TestCc cc;
  EXPECT_EQ(cc.window(), 128.0);  // the factory's instance, before init
  cc.Set(0, 100000, 1, 8192, 100);
  cc.init();
  EXPECT_EQ(cc.window(), 128.0);
  EXPECT_EQ(cc.send_period(), 1.0);
  EXPECT_TRUE(cc.slow_start());
}

TEST(Congestion, AckInsideTheIntervalChangesNothing) {
  TestCc cc;
  cc.Set(0, 100000, 1, 8192, 100);
  cc.init();
  cc.now += 9999;
  cc.onACK(200);
  EXPECT_EQ(cc.window(), 128.0);
  cc.now += 1;
  cc.onACK(200);
  EXPECT_EQ(cc.window(), 128.0 + 101);  // sequence length 100..200
}

TEST(Congestion, WindowAfterSlowStartIsRateTimesRttPlus128) {
  TestCc cc;
  cc.Set(10000, 50000, 20000, 100, 0);
  cc.init();
  cc.now += 10000;
  cc.onACK(10);  // 128 > max window 100: slow start ends, window not recomputed now
  EXPECT_FALSE(cc.slow_start());
  // 1e6 / receive rate, then this call's rate-control step raises the rate a little.
  EXPECT_LT(cc.send_period(), 100.0);
  EXPECT_GT(cc.send_period(), 99.0);
  EXPECT_EQ(cc.window(), 128.0 + 11);  // sequence length 0..10
  cc.now += 10000;
  cc.onACK(20);
  EXPECT_DOUBLE_EQ(cc.window(), 728.0);
}

TEST(Congestion, MinimumIncreaseWhenBandwidthIsUsed) {
  TestCc cc;
  cc.Set(10000, 50000, 10000, 100, 0);
  cc.init();
  cc.now += 10000;
  cc.onACK(10);
  const double before = cc.send_period();  // 100 us: the bandwidth estimate is the current rate
  cc.now += 10000;
  cc.onACK(20);
  EXPECT_DOUBLE_EQ(cc.send_period(), (before * 10000) / (before * 0.01 + 10000));
}

TEST(Congestion, LossInSlowStartWithRateSetsPeriodOnly) {
  TestCc cc;
  cc.Set(5000, 50000, 1, 8192, 50);
  cc.init();
  const int32_t loss[1] = {60};
  cc.onLoss(loss, 1);
  EXPECT_FALSE(cc.slow_start());
  EXPECT_DOUBLE_EQ(cc.send_period(), 200.0);
  // No loss was marked: the next rate step increases the rate.
  cc.now += 10000;
  cc.onACK(70);
  EXPECT_LT(cc.send_period(), 200.0);
}

TEST(Congestion, AtMostFiveDecreasesPerCongestionPeriod) {
  TestCc cc;
  cc.Set(0, 50000, 1, 8192, 1000);
  cc.init();
  cc.SetPeriod(100.0);
  const int32_t first[1] = {1000};
  cc.onLoss(first, 1);  // leaves slow start (no rate) and starts a period
  int decreases = 0;
  double last = cc.send_period();
  for (int i = 0; i < 50; ++i) {
    const int32_t same[1] = {900};  // not after the last decrease: same period
    cc.onLoss(same, 1);
    if (cc.send_period() > last) ++decreases;
    last = cc.send_period();
  }
  EXPECT_LE(decreases, 4);
}

}  // namespace
}  // namespace zr
