// The server restarter's schedule, driven by the test's own times, and its
// start rules.
#include "engine/proto/tunnel_addresses.h"
#include "shell/cloud/cloud_client.h"
#include "unit/cloud/cloud_test_util.h"
#include "unit/server/server_env.h"

namespace zr::test {
namespace {

// The answers are plain fields, so a test can change the network, the name lookup or the stop flag
// between two steps. By default the probe gives the address that SetUp stores, which means the
// network has not changed.
class FakeRestarterEnv : public RestarterEnv {
 public:
  bool Stopped() override { return stopped; }
  uint32_t Probe() override {
    ++probes;
    return probe_address;
  }
  bool ResolveCloudDomain() override { return resolves; }
  bool stopped = false;
  uint32_t probe_address = Ipv4(192, 168, 1, 20);
  bool resolves = true;
  int probes = 0;
};

class ServerRestarterTest : public ServerShellTest {
 protected:
  void SetUp() override {
    ServerShellTest::SetUp();
    SetServerLocalAddress(Ipv4(192, 168, 1, 20));
  }
  void TearDown() override {
    // Cloud work started by a restart runs in the background and has to end before the fixture's
    // state is taken down.
    CloudSeams::WaitIdle();
    ServerShellTest::TearDown();
  }
  // Runs the schedule from t=0 until it ends or `until`; the times of the
  // activate texts.
  std::vector<std::pair<uint64_t, std::string>> Run(RestartSchedule& s, uint64_t until = 1000000) {
    std::vector<std::pair<uint64_t, std::string>> out;
    uint64_t next = s.Begin(0);
    // Texts gives all texts since the last clear, so this index picks out those a step added.
    // Texts left from before the run would be given the time of its first step.
    size_t seen = 0;
    while (next != 0 && next <= until) {
      const uint64_t now = next;
      // Step returns the time it wants to be called next, and 0 ends the run. No real time passes.
      next = s.Step(now);
      const std::vector<std::string> t = Texts("svr_txt_activate");
      for (; seen < t.size(); ++seen) out.emplace_back(now, t[seen]);
    }
    return out;
  }
};

TEST_F(ServerRestarterTest, TickFromTheRandomByte) {
  EXPECT_EQ(RestartTickFromByte(0), 1000u);
  EXPECT_EQ(RestartTickFromByte(1), 1001u);
  // The mapping does not follow the byte's order: 1 gives 1001 but 2 gives 1254. It is not simply
  // 1000 plus the byte.
  EXPECT_EQ(RestartTickFromByte(2), 1254u);
  EXPECT_EQ(RestartTickFromByte(255), 1255u);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    ASSERT_GE(RestartTickFromByte(static_cast<uint8_t>(b)), 1000u);
    ASSERT_LE(RestartTickFromByte(static_cast<uint8_t>(b)), 1255u);
  }
}

TEST_F(ServerRestarterTest, CountsDownThenRestarts) {
  CloudSeams seams;
  seams.context->SetMode(kAppModeServer);
  // Without a paired client, switching on would only open a dialog, and no cloud request would
  // follow.
  AddClient(7, "Laptop", "HwLapto");
  FakeRestarterEnv env;
  RestartSchedule s(env, 1100);
  const auto texts = Run(s);
  const std::vector<std::pair<uint64_t, std::string>> want = {
      {1100, "Restarting server in 5 seconds..."}, {2200, "Restarting server in 4 seconds..."},
      {3300, "Restarting server in 3 seconds..."}, {4400, "Restarting server in 2 seconds..."},
      {5500, "Restarting server in 1 seconds..."}, {6600, "Verifying service connection..."}};
  EXPECT_EQ(texts, want);
  EXPECT_EQ(env.probes, 1);
  EXPECT_EQ(ActiveButtons().back(), "svr_btn_on");
  // The request runs in the background, so the answers may be read only once the cloud work is
  // idle.
  ASSERT_TRUE(CloudSeams::WaitIdle());
  ASSERT_EQ(seams.server->answers().size(), 1u);
  EXPECT_EQ(seams.server->answers()[0].first, "server_wait");
}

TEST_F(ServerRestarterTest, AFailureRetriesAfterThirtyTicks) {
  FakeRestarterEnv env;
  env.probe_address = 0;
  RestartSchedule s(env, 1000);
  // With a tick of 1000 the check comes at 6000 and fails in the same step. The next countdown
  // shows 30 at 7000 and 1 at 36000, so the second check falls on 37000, the last time allowed
  // here.
  const auto texts = Run(s, 37000);
  ASSERT_GE(texts.size(), 8u);
  EXPECT_EQ(texts[6], std::make_pair(uint64_t{6000}, std::string("Restart failed, trying again...")));
  EXPECT_EQ(Texts("svr_txt_status").at(0), "Restart unable to connect to service");
  EXPECT_EQ(texts[7], std::make_pair(uint64_t{7000}, std::string("Restarting server in 30 seconds...")));
  // The second check also fails at once and adds its own text, so the verifying text is the last
  // but one.
  EXPECT_EQ(texts[texts.size() - 2], std::make_pair(uint64_t{37000}, std::string("Verifying service connection...")));
  EXPECT_EQ(env.probes, 2);

  // The name lookup fails: the DNS text, and again a retry.
  hub_->Clear();
  env.probe_address = Ipv4(192, 168, 1, 20);
  // The probe now finds an address, so the failure can only come from the name lookup.
  env.resolves = false;
  RestartSchedule d(env, 1000);
  Run(d, 6000);
  EXPECT_EQ(LastText("svr_txt_status"), "Restart unable to verify DNS.");
  EXPECT_EQ(LastText("svr_txt_activate"), "Restart failed, trying again...");
}

TEST_F(ServerRestarterTest, AnotherNetworkStopsAServerThatAllowedTheLan) {
  // Just "lan", "lancast" and "all" stop the server when the address differs. "LAN" restarts, so
  // the comparison respects case.
  struct Case {
    const char* permission;
    bool restarts;
  } cases[] = {{"lan", false},      {"lancast", false}, {"all", false}, {"internet", true},
               {"localhost", true}, {"", true},         {"LAN", true},  {"custom|1.2.3.4", true}};
  AddClient(7, "Laptop", "HwLapto");
  for (const Case& c : cases) {
    hub_->Clear();
    SetPrefString(keys::pref_svr_permission, c.permission);
    FakeRestarterEnv env;
    env.probe_address = Ipv4(10, 9, 9, 9);
    RestartSchedule s(env, 1000);
    Run(s);
    const std::vector<std::string> boxes = MessageBoxes();
    if (c.restarts) {
      EXPECT_TRUE(boxes.empty()) << c.permission;
      EXPECT_EQ(ActiveButtons().back(), "svr_btn_on") << c.permission;
    } else {
      EXPECT_EQ(boxes, (std::vector<std::string>{"Network connectivity changed. Server turned off. VPN server "
                                                 "deactivated to protect local permissions."}))
          << c.permission;
      EXPECT_EQ(ActiveButtons().back(), "svr_btn_off") << c.permission;
    }
  }
  // The same network with "lan": restarts.
  hub_->Clear();
  SetPrefString(keys::pref_svr_permission, "lan");
  // The default probe address equals the stored one, so "lan" by itself does not stop a restart.
  FakeRestarterEnv env;
  RestartSchedule s(env, 1000);
  Run(s);
  EXPECT_EQ(ActiveButtons().back(), "svr_btn_on");
  CloudSeams::WaitIdle();
}

TEST_F(ServerRestarterTest, AStopEndsTheRunBeforeItsNextText) {
  FakeRestarterEnv env;
  RestartSchedule s(env, 1000);
  uint64_t next = s.Begin(0);
  next = s.Step(next);
  next = s.Step(next);
  env.stopped = true;
  // Two steps have shown 5 and 4 seconds. The third sees the stop first, returns 0 and adds no
  // text, and the probe is not reached.
  EXPECT_EQ(s.Step(next), 0u);
  EXPECT_EQ(Texts("svr_txt_activate").size(), 2u);
  EXPECT_EQ(env.probes, 0);
}

TEST_F(ServerRestarterTest, StartRules) {
  // Keep-active off: nothing.
  SetPrefInt(keys::pref_svr_keep_active, 0);
  StartServerRestarter();
  EXPECT_FALSE(ServerRestartPending());
  // Within ten seconds of the on button: nothing.
  SetPrefInt(keys::pref_svr_keep_active, 1);
  OnServerButton("svr_btn_on");  // no paired client: only the start tick and the dialog
  StartServerRestarter();
  EXPECT_FALSE(ServerRestartPending());
  ResetServerActivationForTest();  // the on button long ago
  StartServerRestarter();
  EXPECT_TRUE(ServerRestartPending());
  // Holding the first restarter keeps its memory in use, so the second cannot get the same address
  // and the comparison below is sound.
  std::shared_ptr<SvrRestarter> first = RunningServerRestarter();
  ASSERT_TRUE(first);
  // While pending, the server-off state says so and shows no box.
  ShowServerOff("Cloud connection dropped while waiting (0).", "Failed.");
  EXPECT_EQ(LastText("svr_txt_activate"), "Restarting VPN server...");
  EXPECT_TRUE(MessageBoxes().empty());
  // A second start replaces the first; the off button stops it.
  StartServerRestarter();
  EXPECT_NE(RunningServerRestarter(), first);
  // Drops the test's own reference, so that it does not keep the first restarter alive during the
  // last checks.
  first.reset();
  OnServerButton("svr_btn_off");
  EXPECT_FALSE(ServerRestartPending());
  EXPECT_FALSE(RunningServerRestarter());
}

}  // namespace
}  // namespace zr::test
