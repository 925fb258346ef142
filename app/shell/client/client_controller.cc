// The client page controller (see client_controller.h).
//
// The client pairing list (ClientPairList) is the one the pairing flow adds
// to; its selected entry is the selected server of every client module, kept
// across restarts by pref_cli_selected_pair_id / _server_name. Entries are
// read as copies under the list's lock; nothing here holds that lock while
// posting to the page or making a request.
#include "shell/client/client_controller.h"

#include <vector>

#include "engine/core/net.h"
#include "engine/core/text.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/keyed.h"
#include "engine/session/session_prefs.h"
#include "engine/store/prefs.h"
#include "shell/client/client_connect.h"
#include "shell/client/client_pairing.h"
#include "shell/client/client_state.h"
#include "shell/client/client_stats.h"
#include "shell/cloud/cloud_requests.h"
#include "shell/cloud/cloud_service.h"
#include "shell/frame/hub.h"
#include "shell/frame/identity.h"
#include "shell/frame/tray.h"
#include "shell/page/dispatch.h"
#include "shell/page/page_calls.h"
#include "zr/os/clock.h"

namespace zr {

namespace {

constexpr const char* kDlgPairing = "cli_dlg_pairing";

std::shared_ptr<ClientPlatform> P() { return GetClientPlatform(); }

// The id after a "delete" / "select" word of the paired-servers dialog.
int32_t IdAfterWord(std::string_view input) { return StringToInt(input.size() > 6 ? input.substr(6) : ""); }

// The key text a cloud request hashes: a key stored SID-protected is opened
// first. "" when it cannot be opened (no passed logon gate in this process).
std::string PlainKeyText(const std::string& stored) {
  // Follows the same length rule as RequestClientConnect: a short text is already the plain key, a
  // longer one has to be opened with the SID.
  if (stored.size() <= kMaxPlainPairKeyLength) return stored;
  const std::string sid = P()->UserSidText();
  return sid.empty() ? std::string() : DecryptWithSecret(stored, sid);
}

void RemovePairedServer(int32_t id) {
  PairList& list = ClientPairList();
  // Works on a copy, because the key and the name are still needed for the request and the
  // message, and the list's own entry goes away below. An unknown id does nothing and shows
  // nothing.
  std::optional<PairEntry> entry = list.FindCopy(id);
  if (!entry) return;
  // The service knows the pairing by the hash of the plain key; a protected
  // key that cannot be opened here is removed on this device only.
  const std::string plain = PlainKeyText(entry->key);
  if (!plain.empty()) {
    P()->SendRequest(kReqRemovePairing, RemovePairingParams(NextPrefSequence(keys::pref_cli_url_seq), id, plain));
  }
  const std::string text = "Server device '" + entry->name + "' has been removed from pairing.";
  list.Remove(id);
  // The removed entry may have been the selected one, so the name on the page is refreshed.
  ShowSelectedServer();
  ShowMessageAsync(text);
}

}  // namespace

std::optional<PairEntry> SelectedServer() {
  PairList& list = ClientPairList();
  // The pointer from Selected is good only while the list is locked, so a copy is returned and
  // callers can use it without the lock.
  std::lock_guard<PairList> g(list);
  const PairEntry* e = list.Selected();
  if (!e) return std::nullopt;
  return *e;
}

bool IsPagePassword(std::string_view input) {
  std::vector<uint8_t> bytes = DecodeModifiedBase64(input);
  // The limits apply to the decoded bytes: 3 are refused, 4 to 32 accepted. Encoding them again
  // must give the input back, which refuses text that decodes but is not written the way the
  // encoder writes it.
  const bool ok = bytes.size() >= 4 && bytes.size() <= 32 && EncodeModifiedBase64(bytes.data(), bytes.size()) == input;
  std::fill(bytes.begin(), bytes.end(), 0);
  return ok;
}

void SetClientStatusText(std::string_view text) { PageSetText("cli_txt_status", text); }

void ShowClientOff(std::string_view reason, bool box) {
  // Sets idle whatever the state was, so it serves callers that have already made the exchange as
  // well as those that have not. It stops neither the adapter nor the session;
  // OnClientDisconnected does that before calling it.
  SetClientState(kClientIdle);
  if (PairingRunning()) PageShowInputDlg(kDlgPairing, "hide");
  std::string text(reason);
  // An empty reason means there is nothing to explain: the idle hint is shown and no report is
  // made.
  if (text.empty()) {
    text = "Toggle to establish VPN connection";
  } else {
    // Only a connection the service counted (session_con_id) is reported.
    ReportEndConnect(text);
  }
  SetClientStatusText(text);
  PageSetText("cli_txt_activate", SelectedServer() ? "Connect VPN" : "Connect New Server");
  PageSetActiveButton("cli_btn_off");
  if (box) ShowMessageAsync(text);
}

void OnClientPageReady() {
  // Starts from idle; the check of the adapter below raises this to connected when the page was
  // loaded while a VPN is running.
  SetClientState(kClientIdle);
  PageSetActiveButton(GetPrefInt(keys::pref_cli_need_authenticate) > 0 ? "cli_btn_authenticate_on"
                                                                       : "cli_btn_authenticate_off");
  PairList& list = ClientPairList();
  // The list has to be loaded before an entry can be selected in it.
  list.Load(keys::pref_cli_paired_servers);
  const int32_t selected = GetPrefInt(keys::pref_cli_selected_pair_id);
  // A remembered id whose server is no longer in the list ends up as no selection, the same as a
  // remembered 0.
  if (selected == 0 || !list.Select(selected)) list.ClearSelection();
  ShowSelectedServer();
  PageSetText("cli_txt_device_name", GetAppIdentity().device_name);
  if (P()->AdapterRunning()) {
    SetClientState(kClientConnected);
    PageSetText("cli_txt_activate", "VPN Connected!");
    PageSetActiveButton("cli_btn_on");
    ShowClientTunnelKind();
    ShowSelectedServer();
    ShowClientConnectionDetails();
    return;
  }
  const std::string err = GetPrefString(keys::session_connect_err);
  // A connection error kept from earlier is shown once and then cleared. A running adapter returns
  // above, so the error never replaces the connected display.
  if (!err.empty()) {
    SetClientStatusText(err);
    SetPrefString(keys::session_connect_err, "");
  }
}

void OnClientButton(std::string_view id) {
  std::shared_ptr<ClientPlatform> p = P();
  if (id == "cli_btn_on" || id == "cli_btn_on_after_authenticate") {
    // Only the plain on button asks for the Windows logon. The other id skips that question and
    // goes on to the connection, so it belongs after a passed logon.
    if (id == "cli_btn_on" && GetPrefInt(keys::pref_cli_need_authenticate) != 0) {
      SetClientStatusText("Authenticating user...");
      VerifyWindowsLogon("connect");
      return;
    }
    // Only from idle; a press while a request or a session runs does nothing.
    if (!ExchangeClientState(kClientIdle, kClientRequesting)) return;
    // Reached only by the press that won the move from idle to requesting, so a second press does
    // not block the off button again.
    p->BlockButton("cli_btn_off");
    SetPrefString(keys::session_connect_err, "");
    // Without a selected server the press starts a pairing; otherwise it connects to the selected
    // one. Either way the state is already requesting, which the answer's handler expects.
    if (!SelectedServer()) {
      SetClientStatusText("Pairing VPN server...");
      RequestClientPairing();
    } else {
      StartClientConnect();
    }
    return;
  }
  if (id == "cli_btn_off") {
    p->BlockButton("cli_btn_on");
    // While a request is pending there is no session to stop: going back to idle is enough to have
    // late answers ignored, and a running pairing is ended. In other states the exchange fails and
    // the full shutdown below is used.
    if (ExchangeClientState(kClientRequesting, kClientIdle)) {
      StopRunningPairing();
      ShowClientOff("Client connection cancelled");
      return;
    }
    // Shown before the stopping begins; ShowClientOff replaces it with the final text.
    if (p->AdapterRunning()) SetClientStatusText("Turning off VPN connection...");
    OnClientDisconnected("Client turned off.");
    return;
  }
  if (id == "cli_txt_ping") {
    PageShowInputDlg("cli_dlg_ping", "");
    return;
  }
  if (id == "cli_txt_discover") {
    // These limits concern discovery through the VPN. With no adapter running, the dialog opens
    // straight away.
    if (p->AdapterRunning()) {
      if (GetPrefInt(keys::session_tun_flags) == 99) {
        ShowMessageAsync("Client and server device share same subnet. Disconnect Zorvane to run Discovery.");
        return;
      }
      const int32_t permission = GetPrefInt(keys::session_offer_permission);
      if (permission != 3 && permission != 5) {
        ShowMessageAsync(
            "Server does not allow discovery. Please change server permission to allow 'All Network' or 'Local "
            "Network with Discovery'.");
        return;
      }
    }
    PageShowInputDlg("cli_dlg_discover", "");
    return;
  }
  if (id == "cli_txt_selected_server") {
    PageShowInputDlg("cli_dlg_paired_servers", ClientPairList().ToUiText());
    return;
  }
  if (id == "cli_btn_authenticate_off") {
    // A press counts only if it would change the setting. Nothing is changed here: the word passed
    // along says what is wanted once the logon is verified.
    if (GetPrefInt(keys::pref_cli_need_authenticate) > 0) VerifyWindowsLogon("turnoff");
    return;
  }
  if (id == "cli_btn_authenticate_on") {
    if (GetPrefInt(keys::pref_cli_need_authenticate) == 0) VerifyWindowsLogon("turnon");
    return;
  }
  if (id == "cli_txt_clock") {
    if (p->SessionRunning()) p->SendSpeedTest(128);
    return;
  }
  ShowMessageAsync(FormatString("Invalid button id: %s", std::string(id).c_str()));
}

void OnClientDialogInput(std::string_view id, std::string_view input) {
  std::shared_ptr<ClientPlatform> p = P();
  if (id == kDlgPairing) {
    // Input that is neither "cancelled" nor a valid password is ignored and leaves the dialog and
    // the pairing as they are.
    if (input == "cancelled") {
      CancelPairing();
    } else if (IsPagePassword(input)) {
      SetConnectionPassword(std::string(input));
    }
    return;
  }
  if (id == "cli_dlg_server_ip") {
    std::string address(input);
    Trim(address);
    // The address is stored only after the check, so bad input leaves the earlier one in use.
    if (IsIpv4Text(address)) {
      SetPrefString(keys::pref_cli_server_ip, address);
      ShowServerAddress();
    } else {
      ShowMessageAsync("Invalid Server IP. Please enter correct IP address.");
    }
    return;
  }
  if (id == "cli_dlg_pass") {
    // Only while the connection waits for its password.
    if (GetClientState() != kClientRequesting || !SelectedServer()) return;
    if (input == "cancelled") {
      ShowClientOff("Password cancelled");
      return;
    }
    if (!IsPagePassword(input)) {
      // This ends the whole attempt, as ShowClientOff sets the state to idle; the user has to
      // press the on button again to get another password question.
      ShowClientOff("Invalid password length. Should be between 4 and 32 characters.");
      return;
    }
    // Has to come before StartVpnClient, which reads the password back. It is kept in the encoded
    // form the page sent, not as decoded bytes.
    SetConnectionPassword(std::string(input));
    PageShowInputDlg("cli_dlg_pass", "hide");
    StartVpnClient();
    return;
  }
  if (id == "cli_dlg_ping") {
    p->StartPing(std::string(input));
    return;
  }
  if (id == "cli_dlg_discover") {
    // Empty input asks for a scan of the local network; other input is taken as the share to open.
    if (!input.empty()) {
      p->OpenShare(std::string(input));
    } else {
      p->StartLanDiscovery();
    }
    return;
  }
  if (id == "cli_dlg_paired_servers") {
    // Both command words have six letters, and the id follows directly: "select42" selects 42.
    if (input.substr(0, 6) == "delete") {
      RemovePairedServer(IdAfterWord(input));
    } else if (input.substr(0, 6) == "select") {
      const int32_t wanted = IdAfterWord(input);
      const std::optional<int32_t> current = ClientPairList().selected_id();
      // No selection counts as 0, so asking for 0 when nothing is selected, or for the server
      // already selected, changes nothing.
      if (wanted != current.value_or(0)) SelectServer(wanted);
    }
    return;
  }
}

// Returns false when the client was turned off before the tunnel's success arrived. The caller
// then must not show a connection, and nothing on the page has been touched.
bool OnClientConnected() {
  // From 2 (or 4 when the page was reloaded meanwhile); an off wins.
  if (!ExchangeClientState(kClientTunnelUp, kClientConnected) && GetClientState() != kClientConnected) return false;
  PageSetText("cli_txt_activate", "VPN Connected!");
  P()->StartTimer("SessionTimer", [] { return UpdateClientStats(); });
  const std::string hw_id = GetPrefString(keys::session_hardware_id);
  // An empty id (the server did not tell) never replaces a known one.
  if (!hw_id.empty()) {
    PairList& list = ClientPairList();
    // The lock is held from finding the entry until it is saved, so the pointer stays valid and no
    // other thread can change the entry in between.
    std::lock_guard<PairList> g(list);
    PairEntry* e = list.Selected();
    if (e && e->hw_id != hw_id && IsValidHardwareId(hw_id)) {
      e->hw_id = hw_id;
      list.Save();
      // Cleared only once the id has been taken over into the list.
      SetPrefString(keys::session_hardware_id, "");
    }
  }
  ShowSelectedServer();
  ShowClientConnectionDetails();
  return true;
}

void OnClientDisconnected(std::string_view reason) {
  // The swap gives the earlier state to one caller only, so two simultaneous offs do not both stop
  // the adapter and the session. It also comes before the stopping, so a success reported
  // meanwhile is turned away by OnClientConnected. If the client was idle already, only the page
  // is updated.
  if (SwapClientState(kClientIdle) != kClientIdle) {
    TrayClientConnected(false);
    std::shared_ptr<ClientPlatform> p = P();
    if (p->AdapterRunning()) p->StopAdapter();
    if (p->SessionRunning()) p->StopSession();
  }
  PageShowConnectPanel(true, false);
  ShowClientOff(reason, false);
}

void OnClientVpnConnectResult(std::string_view text, bool tray) {
  // An empty text means success, any other is the reason for the failure. The tray shows a
  // connection only if OnClientConnected accepted it.
  if (text.empty()) {
    if (OnClientConnected() && tray) TrayClientConnected(true);
  } else {
    OnClientDisconnected(text);
  }
}

void CancelPairing() {
  // The password is forgotten even if no pairing is running, but the page is changed only when one
  // was really stopped.
  SetConnectionPassword("");
  if (StopRunningPairing()) ShowClientOff("VPN Pairing cancelled.");
}

void SelectServer(int32_t pair_id) {
  PairList& list = ClientPairList();
  // 0 stands for a new server, so the next press of the on button starts a pairing.
  if (pair_id == 0) {
    SetPrefInt(keys::pref_cli_selected_pair_id, 0);
    SetPrefString(keys::pref_cli_selected_server_name, "");
    list.ClearSelection();
  } else if (list.Select(pair_id)) {
    // The entry is read again because it may have been removed since it was selected. The
    // preferences are written only when there is an entry, so id and name stay a pair.
    if (std::optional<PairEntry> e = SelectedServer()) {
      SetPrefInt(keys::pref_cli_selected_pair_id, pair_id);
      SetPrefString(keys::pref_cli_selected_server_name, e->name);
    }
  }
  ShowSelectedServer();
}

void ShowSelectedServer() {
  std::optional<PairEntry> e = SelectedServer();
  PageSetText("cli_txt_selected_server", e ? e->name : "(New Server)");
}

void ShowServerAddress() {
  // The first source that has an address wins: the final address of the session, the detected one,
  // then the user's setting.
  std::string text = GetPrefString(keys::session_final_server_ip);
  // The states are compared by number, so starting (3) counts here as well as tunnel up (2) and
  // connected (4). In idle or requesting a detected address left from earlier is not shown.
  if (text.empty() && GetClientState() >= kClientTunnelUp) text = GetPrefString(keys::session_detected_server_ip);
  if (text.empty()) {
    // With 0 a typed address is not shown even if one is stored. Otherwise the typed address comes
    // first, and the feature switch only picks the text for an empty one.
    if (GetPrefInt(keys::pref_cli_lan_or_wan) == 0) {
      text = "(auto detect)";
    } else {
      text = GetPrefString(keys::pref_cli_server_ip);
      if (text.empty()) text = GetPrefInt(keys::feature_auto_lan) == 1 ? "(auto detect)" : "(please enter)";
    }
  }
  PageSetText("cli_txt_server_ip", text);
}

void BlockButtonForOneSecond::Run() {
  PageEnableButton(id_, false);
  // The calling thread sleeps for the full second, so it must not be the one that serves the page.
  // The button is enabled afterwards whatever has happened to the client in the meantime.
  os::SleepMs(1000);
  PageEnableButton(id_, true);
}

}  // namespace zr
