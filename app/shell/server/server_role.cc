// The server role's entry in the dispatch table, and the server's parts of
// the engine's seams: the session's page and log calls (SessionUi), the
// end-of-connection report (CloudReporter), the gateway (GatewaySink, which
// plugs the gateway's answers into a client when its tunnel is up), the
// cloud answers, and the WAN server link's environment (session key, link
// address, restarter, activation text, statistics, local address).
//
// RegisterServerRole runs once at start-up, before the page exists; the
// main controller composes the roles' seams into one SessionHooks.
#include <utility>

#include "engine/gateway/gateway.h"
#include "engine/gateway/permission.h"
#include "engine/session/seams.h"
#include "engine/session/server_con.h"
#include "engine/wan/wan_links.h"
#include "shell/cloud/cloud_client.h"
#include "shell/frame/hub.h"
#include "shell/page/dispatch.h"
#include "shell/server/server_activation.h"
#include "shell/server/server_log.h"
#include "shell/server/server_page.h"
#include "shell/server/server_restarter.h"
#include "shell/server/server_role.h"
#include "shell/server/server_session_display.h"
#include "zr/os/clock.h"
#include "zr/os/shell_open.h"

namespace zr {

namespace {

// Each override hands its call to a free function. Where that function has the same name, the zr::
// in front is required: without it the name would be looked up in the class first, and the method
// would call itself until the stack ran out.
class ServerSessionUi : public SessionUi {
 public:
  void SetServerStatusText(const std::string& text, bool log) override { zr::SetServerStatusText(text, log); }
  void OnServerSessionState(const std::string& error) override { zr::OnServerSessionState(error); }
  void OnServerClientState(bool connected, const std::string& text) override {
    zr::OnServerClientState(connected, text);
  }
  void TurnOffServerUi(const std::string& reason) override { zr::TurnOffServerUi(reason); }
  void AskConfirmClient(const std::string& text) override { ExpectConfirmClient(text); }
  void ShowPairedClientCount() override { zr::ShowPairedClientCount(); }
  void ShowMessageBox(const std::string& text) override { ShowMessageAsync(text); }
  void WriteServerLog(const std::string& line) override { zr::WriteServerLog(line); }
};

class ServerCloudReporter : public CloudReporter {
 public:
  // The request name is fixed here, so the session supplies only the query text and need not know
  // which role reports.
  void ReportEndConnect(const std::string& query) override { DelayGetUrl::Send("end_connect_svr", query); }
};

// The gateway's answers for one client's tunnel: sent only while that
// session is the current server.
class ServerPacketSink : public ClientPacketSink {
 public:
  // The reference is weak because the gateway holds the sink: a strong one would keep an ended
  // session alive for as long as the sink stays installed.
  explicit ServerPacketSink(std::weak_ptr<ServerCon> session) : session_(std::move(session)) {}
  bool SendPacketToClient(const uint8_t* ipv4, size_t length) override {
    // The strong reference taken here keeps the session alive until the call returns. Once the
    // session is gone the packet is refused with false, the same answer as when QueueDataRecord
    // itself refuses.
    std::shared_ptr<ServerCon> s = session_.lock();
    return s && s->QueueDataRecord(ipv4, length);
  }
  // The batch is an opaque handle passed through from the session. It is null once the session is
  // gone, so a caller must cope with null.
  std::shared_ptr<void> BeginBatch() override {
    std::shared_ptr<ServerCon> s = session_.lock();
    return s ? s->BeginBatch() : nullptr;
  }
  // Back-pressure comes from the client queue that is current at the time of the call, not from
  // one reached through session_. With no queue there is nothing to wait for and the answer is
  // true; only a queue above its high-water mark gives false.
  bool CanSend() override {
    std::shared_ptr<WriteClientQueue> q = CurrentClientQueue().Get();
    return !q || !q->IsAboveHighWater();
  }
  void AccountServerTraffic(int direction, size_t bytes) override { zr::AccountServerTraffic(direction, bytes); }
  // The pause times are loaded afresh on each call, so a change takes effect without installing a
  // new sink.
  uint64_t ToClientPauseUntil() override { return zr::ToClientPauseUntil.load(); }
  uint64_t FromClientPauseUntil() override { return zr::FromClientPauseUntil.load(); }

 private:
  std::weak_ptr<ServerCon> session_;
};

class ServerGateway : public GatewaySink {
 public:
  void HandleClientPacket(const uint8_t* packet, size_t length) override { zr::HandleClientPacket(packet, length); }
  // The new sink is bound to the server that is current at this moment. If there is none, the sink
  // installed before stays as it was.
  void OnClientUp() override {
    if (std::shared_ptr<ServerCon> s = CurrentServer().Get())
      SetClientPacketSink(std::make_shared<ServerPacketSink>(s));
  }
  void ResetGateway() override { zr::ResetGateway(); }
  int PermissionCode() override { return CurrentPermissionMode(); }
};

class ServerAnswers : public ICloudAnswerHandler {
 public:
  void OnCloudAnswer(const std::string& name, const std::string& body) override { OnServerCloudResponse(name, body); }
};

}  // namespace

// None of these callbacks captures anything; each looks up the activation or session when it is
// called. That is why the environment can be installed at start-up, before either exists.
WanServerEnv MakeWanServerEnv() {
  WanServerEnv env;
  env.session_key_b64 = [] { return ServerCloudSessionKey(); };
  env.link_address = [] { return ServerCloudLinkAddress(); };
  env.start_restarter = [] { StartServerRestarter(); };
  env.activate_text = [](const std::string& text) { SetServerActivateText(text, false); };
  // Returns false and leaves *st untouched when no server runs, so the caller must test the result
  // before reading the numbers.
  env.session_stats = [](WanServerEnv::Stats* st) {
    std::shared_ptr<ServerCon> s = CurrentServer().Get();
    if (!s) return false;
    const uint64_t start = s->start_tick();
    const uint64_t now = os::TickCount64();
    // A start of 0 means the connection's clock has not begun. The now > start test keeps the
    // unsigned subtraction from wrapping to a huge value. Fractions are dropped: start 5,000 and
    // now 12,999 give 7,999 ms, shown as 7 seconds.
    st->seconds = start != 0 && now > start ? static_cast<uint32_t>((now - start) / 1000) : 0;
    st->bytes_from_client = s->bytes_from_client();
    st->bytes_to_client = s->bytes_to_client();
    return true;
  };
  env.set_local_address = [](uint32_t address) { SetServerLocalAddress(address); };
  return env;
}

void RegisterServerRole() {
  RoleHandlers handlers;
  handlers.page_ready = [] { OnServerPageReady(); };
  handlers.button = [](std::string_view id) { OnServerButton(id); };
  handlers.dialog_input = [](std::string_view id, std::string_view input) { OnServerDialogInput(id, input); };
  handlers.session_tick = [] { UpdateServerStats(); };
  // A running session vetoes the mode switch, which is why leave below has no step that stops one.
  handlers.can_leave = [] {
    if (!CurrentServer()) return true;
    ShowMessageAsync("Please turn off VPN server first before switching to client mode.");
    return false;
  };
  handlers.leave = [] {
    // The restarter goes first, since a countdown still running could otherwise bring the server
    // back after its mode was left.
    StopServerRestarter();
    ShowServerOff("");
    ServerLogFileOp("close");
  };
  // Closing has no veto like can_leave, so a session may still be up here and is turned off as
  // well. Stopping the restarter first keeps that turn-off from being followed by a restart.
  handlers.app_closing = [] {
    StopServerRestarter();
    if (ServerLogIsOpen()) ServerLogFileOp("close");
    TurnOffServerUi("App closed");
  };
  handlers.session_running = [] { return static_cast<bool>(CurrentServer()); };
  handlers.status_text = [](std::string_view text) { SetServerStatusText(text, false); };
  // Only the log-write command is acted on; other commands are ignored without an error.
  handlers.app_command = [](std::string_view command, std::string_view argument) {
    if (command == kWriteToLogFileCommand) ServerLogFileOp("write", argument);
  };
  handlers.session_ui = std::make_shared<ServerSessionUi>();
  handlers.cloud_reporter = std::make_shared<ServerCloudReporter>();
  handlers.gateway = std::make_shared<ServerGateway>();
  handlers.cloud_answers = std::make_shared<ServerAnswers>();
  SetRoleHandlers(kModeServer, std::move(handlers));

  // This is a second ServerAnswers object beside the one in the table. The class keeps no state
  // and both forward to OnServerCloudResponse, so it makes no difference which one receives an
  // answer.
  SetServerCloudHandler(std::make_shared<ServerAnswers>());
  SetServerLogOpener([](const std::string& path) { return os::OpenFile(path); });
  SetGatewayLog([](const std::string& line) { WriteServerLog(line); });
  InstallWanLinks(MakeWanServerEnv());
}

}  // namespace zr
