// See logon_gate.h.
#include "shell/main/logon_gate.h"

#include <atomic>
#include <string>

#include "engine/store/pair_list.h"
#include "shell/frame/hub.h"
#include "shell/main/main_controller.h"
#include "shell/page/app_state.h"
#include "shell/page/dispatch.h"
#include "zr/os/logon.h"
#include "zr/os/protect.h"

namespace zr {

namespace {

// Decides whether a connect or a change of the key protection may go ahead, by having the user log
// on to the OS. RunLogonGate opens the prompt and returns; its callback later enters
// FinishLogonGate, which checks the logon, compares the user with the current one and re-keys the
// pair list if asked. Once the prompt has answered, each path ends in OnAuthenticationResult,
// where an empty result means passed.
std::atomic<os::WebView*> g_window{nullptr};
bool g_gate_open = false;  // UI thread only

}  // namespace

void SetLogonGateWindow(os::WebView* window) { g_window.store(window); }

void InstallLogonGate() {
  SetLogonGate([](std::string_view action) { RunLogonGate(action); });
}

void RunLogonGate(std::string_view action) {
  if (action != "connect" && action != "turnon" && action != "turnoff") return;
  os::WebView* window = g_window.load();
  if (!window) {
    OnAuthenticationResult(action, "cancelled");
    return;
  }
  // A request arriving while the prompt is up is dropped; the open prompt keeps the action it
  // started with.
  if (g_gate_open) return;  // the prompt is up already
  g_gate_open = true;
  // The action is copied into a string because the caller's view may be gone when the prompt
  // answers.
  window->PromptCredentials("Verify your access to this device", "Enter your Windows logon info",
                            [a = std::string(action)](bool ok, os::Credentials& credentials) {
                              g_gate_open = false;
                              FinishLogonGate(a, ok, credentials);
                            });
}

void FinishLogonGate(std::string_view action, bool prompted, os::Credentials& credentials) {
  if (!prompted || credentials.user.empty()) {
    credentials.Wipe();
    OnAuthenticationResult(action, "cancelled");
    return;
  }
  const os::LogonResult logon = os::CheckLogon(credentials.user, credentials.domain, credentials.password);
  // Wiped before the result is looked at, so none of the returns below can leave the password
  // behind.
  credentials.Wipe();
  if (!logon.ok) {
    ShowMessageAsync("Windows authentication failed, please try again.");
    OnAuthenticationResult(action, "failed");
    return;
  }
  const std::string mine = os::CurrentUserSidText();
  // Tested before the comparison: two empty SID texts would otherwise count as the same user.
  if (mine.empty()) {
    ShowMessageAsync("Logon error.");
    OnAuthenticationResult(action, "failed");
    return;
  }
  if (logon.sid_text != mine) {
    ShowMessageAsync("Logon user different from current user, please use the right account to login.");
    OnAuthenticationResult(action, "failed");
    return;
  }
  SetUserSidText(mine);
  std::string error;
  // The && keeps "connect" and "turnoff" from re-keying here; "connect" changes no stored keys at
  // all.
  if (action == "turnon" && !RekeyClientPairList(true, mine, &error)) {
    ShowMessageAsync(error.empty() ? "Logon error." : error);
    OnAuthenticationResult(action, "failed");
    return;
  }
  if (action == "turnoff") {
    if (!RekeyClientPairList(false, mine, &error)) {
      ShowMessageAsync(error.empty() ? "Logon error." : error);
      OnAuthenticationResult(action, "failed");
      return;
    }
    // The SID text is cleared only after the re-keying back has succeeded; a failure returns above
    // with it still set.
    SetUserSidText("");
  }
  OnAuthenticationResult(action, "");
}

}  // namespace zr
