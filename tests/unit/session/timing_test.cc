// The sessions' time rules on the fake clock: keep-alives after 4.9 s
// (client) and 4.99 s (server), loss after 25 s, the sleep rule (10 s between
// checks), the no-time-out token, the throttle record and the traffic limits.
#include <gtest/gtest.h>

#include "session_env.h"
#include "support/fake_clock.h"

namespace zr::test {
namespace {

class TimingTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    clock_ = std::make_unique<ScopedFakeClock>(5'000'000);
  }
  void TearDown() override {
    SessionTest::TearDown();
    clock_.reset();
  }
  FakeClock& clock() { return **clock_; }
  std::unique_ptr<ScopedFakeClock> clock_;
};

TEST_F(TimingTest, KeepAlivesFollowTheSendGapOnBothSides) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  const uint32_t t0 = client->last_send_tick();
  ASSERT_NE(t0, 0u);  // armed at the handshake

  clock().Advance(4900);
  EXPECT_TRUE(ClientSessionTick());
  EXPECT_TRUE(ServerSessionTick());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(client->last_send_tick(), t0);  // 4,900 ms: not yet

  clock().Advance(1);
  EXPECT_TRUE(ClientSessionTick());
  const uint32_t t1 = SessionTick32();
  ASSERT_TRUE(WaitFor([&] { return client->last_send_tick() == t1 && server->last_receive_tick() == t1; }));
  EXPECT_TRUE(ServerSessionTick());  // 4,901 ms since the server's last send: not yet
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(server->last_send_tick(), t1);

  clock().Advance(90);  // 4,991 ms
  EXPECT_TRUE(ServerSessionTick());
  const uint32_t t2 = SessionTick32();
  ASSERT_TRUE(WaitFor([&] { return server->last_send_tick() == t2 && client->last_receive_tick() == t2; }));
}

TEST_F(TimingTest, SilentServerIsLostAfter25Seconds) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  // The client ticks every second; the server never answers.
  for (int s = 1; s <= 25; ++s) {
    clock().Advance(1000);
    ASSERT_TRUE(ClientSessionTick()) << s;
  }
  clock().Advance(1);
  EXPECT_FALSE(ClientSessionTick());
  EXPECT_EQ(GetPrefString(keys::session_connect_err), "Server connection lost");
  EXPECT_TRUE(rec_.Has("client_disconnected:Server connection lost"));
  EXPECT_FALSE(CurrentClient());
  ASSERT_TRUE(rec_.WaitHas("client_gone:Connection closed: Laptop")) << rec_.Dump();
}

TEST_F(TimingTest, WakeFromSleepGivesTheSleepText) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  clock().Advance(30000);  // no check for 30 s: the computer slept
  EXPECT_FALSE(ClientSessionTick());
  EXPECT_EQ(GetPrefString(keys::session_connect_err), "Connection dropped due to system sleeping.");
}

TEST_F(TimingTest, SilentClientIsDroppedAfter25SecondsOnce) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  for (int s = 1; s <= 25; ++s) {
    clock().Advance(1000);
    ASSERT_TRUE(ServerSessionTick()) << s;
  }
  clock().Advance(1);
  EXPECT_FALSE(ServerSessionTick());
  EXPECT_TRUE(rec_.Has("client_gone:Client Internet lost: Laptop")) << rec_.Dump();
  ASSERT_TRUE(rec_.WaitHas("gateway_reset:"));
  EXPECT_EQ(rec_.Count("report:"), 1) << rec_.Dump();
  EXPECT_TRUE(ServerSessionTick());  // no client any more
  ASSERT_TRUE(WaitFor([&] { return server->state() == 2; }));
}

TEST_F(TimingTest, NoTimeoutTokenKeepsBothSidesUp) {
  SetPrefString(keys::pref_debug_code, "VEMA");
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  clock().Advance(60000);
  EXPECT_TRUE(ClientSessionTick());
  EXPECT_TRUE(ServerSessionTick());
  EXPECT_TRUE(client->IsCurrent());
  EXPECT_TRUE(server->client_connected());
}

TEST_F(TimingTest, ThrottleRecordGoesOutOnceAfterTheDelay) {
  struct Case {
    int32_t trecv;
    bool throttle_on;
  };
  for (const Case& c : {Case{200, true}, Case{0, false}}) {
    SCOPED_TRACE(c.trecv);
    SetPrefInt(keys::session_tafter, 60);
    SetPrefInt(keys::session_trecv, c.trecv);
    std::shared_ptr<ServerCon> server;
    std::shared_ptr<ClientCon> client;
    Connect(&server, &client);
    EXPECT_EQ(GetPrefInt(keys::session_tafter), 0);  // one session only
    // Both sides tick once a second; each side's keep-alives keep the other up.
    // The fake clock moves on only once the keep-alives on their way have
    // arrived: otherwise a slow send-queue thread (under TSan) lets the test
    // advance 25 s before the client's keep-alive reaches the server.
    auto tick = [&] {
      clock().Advance(1000);
      ASSERT_TRUE(ServerSessionTick());
      const uint32_t now = SessionTick32();
      ASSERT_TRUE(WaitFor([&] { return now - client->last_receive_tick() < 6000; }));
      ASSERT_TRUE(KeepAliveTick());
      ASSERT_TRUE(WaitFor([&] { return now - server->last_receive_tick() < 6000; }));
    };
    for (int i = 0; i < 60 && !HasFatalFailure(); ++i) tick();
    if (HasFatalFailure()) return;
    EXPECT_EQ(client->extra_status(), "");  // exactly 60 s: not yet
    tick();
    EXPECT_EQ(client->extra_status(), " throttled");
    EXPECT_EQ(client->throttle_on(), c.throttle_on);
    tick();
    EXPECT_EQ(client->extra_status(), " throttled");
    // The server applies the download limit (trecv bytes per millisecond).
    ToClientPauseUntil = 0;
    if (c.trecv != 0) {
      EXPECT_TRUE(WaitFor([&] {
        AccountServerTraffic(0, 2'000'000);
        return ToClientPauseUntil.load() != 0;
      }));
    }
    client->Stop("app");
    StopVpnServer("next");
    ASSERT_TRUE(WaitFor([&] { return server.use_count() == 1; }));
  }
}

TEST_F(TimingTest, TrafficLimitPausesADirection) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  RecordHeader h;
  h.type = static_cast<uint32_t>(TunnelRecordType::kThrottle);
  h.arg1 = 0;
  h.arg2 = 100;
  server->HandleRecord(h, nullptr, 0);
  FromClientPauseUntil = 0;
  ToClientPauseUntil = 0;
  AccountServerTraffic(1, 10'000'000);  // upload unlimited
  EXPECT_EQ(FromClientPauseUntil.load(), 0u);
  AccountServerTraffic(0, 500'000);  // window start
  clock().Advance(1000);
  AccountServerTraffic(0, 4'999);  // 504,999 / 5,000 = 100: not above
  EXPECT_EQ(ToClientPauseUntil.load(), 0u);
  AccountServerTraffic(0, 1);  // 505,000 / 5,000 = 101 > 100
  EXPECT_EQ(ToClientPauseUntil.load(), os::TickCount64() + 50);
  ToClientPauseUntil = 0;
  clock().Advance(4001);  // a new window
  AccountServerTraffic(0, 1);
  EXPECT_EQ(ToClientPauseUntil.load(), 0u);
}

}  // namespace
}  // namespace zr::test
