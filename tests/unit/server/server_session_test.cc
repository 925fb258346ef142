// The server shell against real server and client sessions over loopback:
// the session display, the gateway plugged in when the tunnel is up, the
// turn-off with a client connected (type 17, reason 2), one turn-off only,
// a delayed turn-off that leaves a newer session alone, and one ticker.
#include "engine/core/format.h"
#include "engine/gateway/gateway.h"
#include "engine/session/client_con.h"
#include "shell/frame/tray.h"
#include "shell/page/dispatch.h"
#include "shell/server/server_activation.h"
#include "shell/server/server_log.h"
#include "shell/server/server_session_display.h"
#include "support/recording_hub.h"
#include "unit/session/session_env.h"

namespace zr::test {
namespace {

// The client's seams record as in the session tests; the server's go to the
// shell's own implementations.
class MixedUi : public FakeUi {
 public:
  MixedUi(Recorder& r, std::shared_ptr<SessionUi> server) : FakeUi(r), r_(r), server_(std::move(server)) {}
  void SetServerStatusText(const std::string& t, bool log) override { server_->SetServerStatusText(t, log); }
  void OnServerSessionState(const std::string& e) override {
    r_.Add("server_state:" + e);
    server_->OnServerSessionState(e);
  }
  void OnServerClientState(bool c, const std::string& t) override {
    r_.Add(std::string(c ? "client_on:" : "client_gone:") + t);
    server_->OnServerClientState(c, t);
  }
  void TurnOffServerUi(const std::string& t) override {
    r_.Add("turn_off:" + t);
    server_->TurnOffServerUi(t);
  }
  void AskConfirmClient(const std::string& t) override { server_->AskConfirmClient(t); }
  void WriteServerLog(const std::string& t) override { server_->WriteServerLog(t); }

 private:
  Recorder& r_;
  std::shared_ptr<SessionUi> server_;
};

class RecordingTray : public ITrayBackend {
 public:
  void Notify(TrayAction action, int icon, const std::string& text, const std::string&) override {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(std::to_string(static_cast<int>(action)) + ":" + std::to_string(icon) + ":" + text);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }
  std::mutex m;
  std::vector<std::string> calls;
};

class ServerSessionShellTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    RegisterServerRole();
    const RoleHandlers& role = GetRoleHandlers(kModeServer);
    hooks_.ui = std::make_shared<MixedUi>(rec_, role.session_ui);
    hooks_.gateway = role.gateway;
    SetTrayBackend(tray_);
    log_folder_ = std::filesystem::path(root_) / "log";
    std::filesystem::create_directories(log_folder_);
    SetServerLogFolderForTest(log_folder_.string() + "/");
    ServerLogFileOp("open");
  }
  void TearDown() override {
    StopServerTicker();
    SessionTest::TearDown();
    SetTrayBackend(nullptr);
    SetServerLogFolderForTest("");
    SetRoleHandlers(kModeServer, RoleHandlers{});
  }
  std::vector<std::string> Texts(const std::string& id) {
    std::vector<std::string> out;
    const std::string head = "setText('" + id + "','";
    for (const std::string& s : hub_->Statements()) {
      if (s.rfind(head, 0) == 0)
        out.push_back(DecodeModifiedBase64Text(s.substr(head.size(), s.size() - head.size() - 2)));
    }
    return out;
  }
  bool WaitText(const std::string& id, const std::string& text, int ms = 5000) {
    return WaitFor(
        [&] {
          for (const std::string& t : Texts(id)) {
            if (t == text) return true;
          }
          return false;
        },
        ms);
  }
  int Statements(const std::string& statement) {
    int n = 0;
    for (const std::string& s : hub_->Statements()) n += s == statement ? 1 : 0;
    return n;
  }
  int SeparatorLines() {
    int n = 0;
    for (const AppMessage& m : hub_->Messages()) {
      n += m.id == kAppCommandMessage && m.argument.find(std::string(44, '=')) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  ScopedRecordingHub hub_;
  std::shared_ptr<RecordingTray> tray_ = std::make_shared<RecordingTray>();
  std::filesystem::path log_folder_;
};

TEST_F(ServerSessionShellTest, ReadyConnectedDetailsAndStatistics) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  EXPECT_TRUE(WaitText("svr_txt_status", "Run Zorvane on client device to connect"));
  EXPECT_TRUE(WaitText("svr_txt_activate", "Connected: Laptop"));
  EXPECT_TRUE(WaitText("svr_txt_connect_details1", "Permissions: Internet, no Local Network"));
  EXPECT_TRUE(WaitText("svr_txt_connect_details2", "Client: 10.1.119.101, 127.0.0.1"));
  EXPECT_EQ(Statements("showConnectPanel(false, true)"), 1);
  EXPECT_TRUE(ServerTickerRunsFor(server.get()));
  // The tray: ready, then the client.
  const std::vector<std::string> calls = tray_->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "0:108:Zorvane server ready. Waiting for client connection...");
  EXPECT_EQ(calls[1], "1:110:Client: Laptop");

  // The gateway's answers reach this client through the sink installed when its tunnel came up.
  const std::string down = "an answer of the gateway";
  std::string bytes = down;
  PacketBuffer packet;
  packet.data = reinterpret_cast<uint8_t*>(bytes.data());
  packet.length = static_cast<int32_t>(bytes.size());
  // The sink comes just after the page is told of the client, so the first
  // tries may find none.
  ASSERT_TRUE(WaitFor([&] { return SendPacketToClient(packet); }, 3000));
  ASSERT_TRUE(rec_.WaitHas("adapter_packet:" + down)) << rec_.Dump();

  // The ticker shows the counters once a second.
  EXPECT_TRUE(WaitText("svr_txt_bytes_down", FormatBytes(static_cast<int64_t>(server->bytes_to_client())), 3000));
  // A tick that comes late under load may skip a second: any of the first
  // few seconds shows the clock counting.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& t : Texts("svr_txt_clock")) {
          for (int64_t second = 1; second <= 5; ++second) {
            if (t == FormatDuration(second)) return true;
          }
        }
        return false;
      },
      4000));
  EXPECT_TRUE(WaitText("svr_txt_bytes_extra", ""));
}

TEST_F(ServerSessionShellTest, OffWithAClientSendsTheEndRecordAndTurnsOffOnce) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  hub_->Clear();
  const auto pressed = std::chrono::steady_clock::now();
  TurnServerOff();
  EXPECT_TRUE(CurrentServer()) << "the record gets half a second to go out";
  ASSERT_TRUE(WaitFor([] { return GetPrefString(keys::session_connect_err) == "Zorvane server turned off."; }))
      << "the client read type 17 with reason 2";
  ASSERT_TRUE(WaitText("svr_txt_status", "VPN server deactivated"));
  EXPECT_GE(std::chrono::steady_clock::now() - pressed, std::chrono::milliseconds(450));
  EXPECT_FALSE(CurrentServer());
  // The client's end (its link closed after the record) and the page's
  // turn-off meet: one turn-off, one report.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int offs = 0;
  for (const std::string& t : Texts("svr_txt_status")) offs += t == "VPN server deactivated" ? 1 : 0;
  EXPECT_EQ(offs, 1);
  EXPECT_LE(SeparatorLines(), 2) << "one after the client's session, one for the turn-off";
  EXPECT_EQ(rec_.Count("report:"), 1) << rec_.Dump();
  EXPECT_FALSE(TurnOffServerUi("again"));
  EXPECT_EQ(tray_->Calls().back(), "2:0:");
}

TEST_F(ServerSessionShellTest, ConcurrentTurnOffsShowTheServerOffOnce) {
  std::shared_ptr<ServerCon> server = StartServer();
  hub_->Clear();
  std::vector<std::thread> threads;
  std::atomic<int> took{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { took += TurnOffServerUi("reason " + std::to_string(i)) ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(took.load(), 1);
  EXPECT_EQ(Statements("showConnectPanel(false, false)"), 1);
}

TEST_F(ServerSessionShellTest, ADelayedTurnOffLeavesANewerSessionAlone) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  TurnServerOff();
  // Within the half second the user starts a new server.
  std::shared_ptr<ServerCon> newer = StartServer();
  ASSERT_NE(newer, server);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(CurrentServer().Get(), newer);
  // The newer session has its own ticker; the old one's ended with it.
  EXPECT_TRUE(WaitFor([&] { return ServerTickerRunsFor(newer.get()); }));
  EXPECT_FALSE(ServerTickerRunsFor(server.get()));
  EXPECT_FALSE(UpdateServerStats(server.get())) << "a tick of the old session ends its ticker";
}

TEST_F(ServerSessionShellTest, ClientEndsShowTheirReason) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  hub_->Clear();
  client->Stop("user");
  ASSERT_TRUE(WaitText("svr_txt_status", "Connection closed: Laptop")) << rec_.Dump();
  EXPECT_TRUE(WaitText("svr_txt_activate", "Waiting for Connection..."));
  EXPECT_EQ(Statements("showConnectPanel(false, false)"), 1);
  EXPECT_TRUE(CurrentServer()) << "the server waits for the next client";
  // A stop report with a reason while no session runs still shows the reason.
  StopVpnServer("gone");
  hub_->Clear();
  OnServerSessionState("Cloud server connection failed. VPN turned off.");
  EXPECT_TRUE(WaitText("svr_txt_status", "Cloud server connection failed. VPN turned off."));
  // A ready report without a session starts nothing.
  StopServerTicker();
  hub_->Clear();
  OnServerSessionState("");
  EXPECT_FALSE(ServerTickerRunsFor(nullptr));
  EXPECT_TRUE(hub_->Messages().empty());
}

}  // namespace
}  // namespace zr::test
