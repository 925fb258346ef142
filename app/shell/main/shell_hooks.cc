// See shell_hooks.h.
#include "shell/main/shell_hooks.h"

#include <memory>

#include "engine/crypto/md5.h"
#include "engine/session/seams.h"
#include "shell/frame/hub.h"
#include "shell/frame/identity.h"
#include "shell/main/main_controller.h"
#include "shell/page/app_state.h"
#include "shell/page/dispatch.h"

namespace zr {

namespace {

// Joins the two roles' parts into the single set of hooks the session engine calls.
// InstallShellSessionHooks reads the role table once: ShellSessionUi copies both session_ui
// pointers in its constructor, and the cloud, gateway and adapter pointers are copied beside them.
// The roles must therefore be registered first, since a later SetRoleHandlers does not reach hooks
// already built. A role without a session_ui gets a plain SessionUi, so the forwarding methods
// need no null test.
std::shared_ptr<SessionUi> PartOf(int mode) {
  std::shared_ptr<SessionUi> part = GetRoleHandlers(mode).session_ui;
  return part ? part : std::make_shared<SessionUi>();
}

class ShellSessionUi final : public SessionUi {
 public:
  ShellSessionUi() : client_(PartOf(kModeClient)), server_(PartOf(kModeServer)) {}

  void ShowModeStatus(const std::string& text) override {
    // The mode is asked for at each call, and anything but server mode, the chooser included, goes
    // to the client part.
    if (GetAppMode() == kModeServer) {
      server_->SetServerStatusText(text, false);
    } else {
      client_->SetClientStatusText(text);
    }
  }
  void SetClientStatusText(const std::string& text) override { client_->SetClientStatusText(text); }
  void ShowClientOff(const std::string& reason) override { client_->ShowClientOff(reason); }
  void OnClientDisconnected(const std::string& reason) override { client_->OnClientDisconnected(reason); }
  int ClientState() override { return client_->ClientState(); }
  void SetClientState(int state) override { client_->SetClientState(state); }
  bool ExchangeClientState(int from, int to) override { return client_->ExchangeClientState(from, to); }
  std::string UserSidText() override { return GetUserSidText(); }
  void SetServerStatusText(const std::string& text, bool log) override { server_->SetServerStatusText(text, log); }
  void OnServerSessionState(const std::string& error) override { server_->OnServerSessionState(error); }
  void OnServerClientState(bool connected, const std::string& text) override {
    server_->OnServerClientState(connected, text);
  }
  void TurnOffServerUi(const std::string& reason) override { server_->TurnOffServerUi(reason); }
  void AskConfirmClient(const std::string& text) override { server_->AskConfirmClient(text); }
  void ShowPairedClientCount() override { server_->ShowPairedClientCount(); }
  void ShowMessageBox(const std::string& text) override { ShowMessageAsync(text); }
  void WriteServerLog(const std::string& line) override { server_->WriteServerLog(line); }

 private:
  // Both pointers are fixed at construction, so calls from several threads can read them without a
  // lock.
  const std::shared_ptr<SessionUi> client_;
  const std::shared_ptr<SessionUi> server_;
};

}  // namespace

void InstallShellSessionHooks() {
  SessionHooks hooks;
  hooks.ui = std::make_shared<ShellSessionUi>();
  hooks.cloud = GetRoleHandlers(kModeServer).cloud_reporter;
  hooks.gateway = GetRoleHandlers(kModeServer).gateway;
  hooks.adapter = GetRoleHandlers(kModeClient).adapter;
  const std::string& guid = GetAppIdentity().machine_guid;
  // An empty GUID stays an empty id; hashed, it would look like a real id and be the same on every
  // such machine.
  hooks.device_id = guid.empty() ? std::string() : ShortHashId(guid);
  SetSessionHooks(std::move(hooks));
}

}  // namespace zr
