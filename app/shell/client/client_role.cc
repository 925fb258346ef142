// The client role's entry in the dispatch table: the client page controller's
// handlers, its part of the engine's seams (the client methods of the
// session UI, the adapter link with the program's result handling) and its
// cloud answer handler, plugged in at start-up. It also makes the Internet
// link the client session's WAN link.
#include <memory>
#include <utility>

#include "engine/adapter/adapter_link.h"
#include "engine/session/client_con.h"
#include "engine/session/seams.h"
#include "engine/wan/wan_links.h"
#include "shell/client/client_connect.h"
#include "shell/client/client_controller.h"
#include "shell/client/client_state.h"
#include "shell/client/client_stats.h"
#include "shell/cloud/cloud_client.h"
#include "shell/frame/hub.h"
#include "shell/page/app_state.h"
#include "shell/page/dispatch.h"

namespace zr {

namespace {

// The client methods of SessionUi; the shell composes them with the server's.
class ClientSessionUi : public SessionUi {
 public:
  void ShowModeStatus(const std::string& text) override { SetClientStatusText(text); }
  void SetClientStatusText(const std::string& text) override { zr::SetClientStatusText(text); }
  void ShowClientOff(const std::string& reason) override { zr::ShowClientOff(reason, false); }
  void OnClientDisconnected(const std::string& reason) override { zr::OnClientDisconnected(reason); }
  int ClientState() override { return GetClientState(); }
  void SetClientState(int state) override { zr::SetClientState(state); }
  bool ExchangeClientState(int from, int to) override { return zr::ExchangeClientState(from, to); }
  std::string UserSidText() override { return GetUserSidText(); }
  void ShowMessageBox(const std::string& text) override { ShowMessageAsync(text); }
};

// The adapter link's call-outs as the program handles them.
class ClientAdapterEnv : public AdapterLinkEnv {
 public:
  void NotifyVpnConnectResult(const std::string& text) override { OnClientVpnConnectResult(text, true); }
  void SetClientStatusText(const std::string& text) override { zr::SetClientStatusText(text); }
  void OnClientDisconnected(const std::string& reason) override { zr::OnClientDisconnected(reason); }
  void ShowMessageBox(const std::string& text) override { ShowMessageAsync(text); }
};

class ClientCloudAnswers : public ICloudAnswerHandler {
 public:
  void OnCloudAnswer(const std::string& name, const std::string& body) override { OnClientCloudResponse(name, body); }
};

}  // namespace

void RegisterClientRole() {
  RoleHandlers handlers;
  handlers.page_ready = [] { OnClientPageReady(); };
  handlers.button = [](std::string_view id) { OnClientButton(id); };
  handlers.dialog_input = [](std::string_view id, std::string_view input) { OnClientDialogInput(id, input); };
  handlers.session_tick = [] { UpdateClientStats(); };
  handlers.can_leave = [] {
    if (GetClientState() == kClientIdle) return true;
    ShowMessageAsync("Please turn off VPN client first before switching to server mode.");
    return false;
  };
  handlers.leave = [] {};
  handlers.app_closing = [] { OnClientDisconnected("App closed"); };
  handlers.session_running = [] { return GetClientPlatform()->AdapterRunning(); };
  handlers.status_text = [](std::string_view text) { SetClientStatusText(text); };
  // The main controller's NotifyVpnConnectResult shows the tray itself.
  handlers.vpn_connect_result = [](std::string_view text) { OnClientVpnConnectResult(text, false); };
  handlers.session_ui = std::make_shared<ClientSessionUi>();
  handlers.adapter = MakeAdapterLinkSink(std::make_shared<ClientAdapterEnv>());
  handlers.cloud_answers = std::make_shared<ClientCloudAnswers>();
  SetClientCloudHandler(handlers.cloud_answers);
  SetRoleHandlers(kModeClient, std::move(handlers));
  // The client session's Internet link.
  SetWanClientLinkFactory([] { return std::unique_ptr<IClientCon>(new WanClientCon()); });
}

}  // namespace zr
