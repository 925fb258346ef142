// The server page controller (see server_page.h).
#include "shell/server/server_page.h"

#include <atomic>
#include <functional>
#include <mutex>

#include "engine/core/net.h"
#include "engine/core/text.h"
#include "engine/crypto/base64.h"
#include "engine/gateway/permission.h"
#include "engine/session/server_con.h"
#include "engine/session/session_prefs.h"
#include "engine/store/pair_list.h"
#include "engine/store/prefs.h"
#include "shell/cloud/cloud_client.h"
#include "shell/cloud/cloud_requests.h"
#include "shell/frame/hub.h"
#include "shell/frame/identity.h"
#include "shell/page/page_calls.h"
#include "shell/server/server_activation.h"
#include "shell/server/server_log.h"

namespace zr {

namespace {

// Page events arrive as an id, for dialogs with a text, and are routed by comparing the id.
// Buttons change a preference, open a dialog or start an action; a dialog's answer is checked by
// its own handler before it reaches the preferences or the pairing list. The Show functions then
// read the stored value back, so the page displays what was kept and not what was typed. While a
// server runs, the password dialog stays shut, a changed permission is refused and a page-ready
// event changes nothing. The device confirmation is a one-shot exchange: ExpectConfirmClient
// leaves the expected answer and the matching answer uses it up.
std::atomic<bool> g_page_shown_before{false};
std::mutex g_opener_lock;
std::function<bool(const std::string&)> g_opener;  // under g_opener_lock
std::mutex g_confirm_lock;
std::string g_confirm_pending;  // under g_confirm_lock: the answer the open question expects

constexpr const char* kListHint = " Please enter IP addresses seperated by ';'.";

bool IsPermissionKeyword(std::string_view text) {
  return text == "internet" || text == "lan" || text == "lancast" || text == "localhost" || text == "all";
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void ShowLogCounter() {
  PageSetText("svr_txt_log_counter", FormatString("%d lines", static_cast<int>(ServerLogLineCount())));
}

void OnPasswordAnswer(std::string_view input) {
  if (input == "cancelled") return;
  const std::vector<uint8_t> bytes = DecodeModifiedBase64(input);
  // Only the page's own encoding is taken: a text that does not decode to
  // exactly itself would be stored as a password the proof cannot match.
  if (EncodeModifiedBase64(bytes.data(), bytes.size()) != input) {
    ShowMessageAsync("Invalid password encoding. Please enter the password again.");
    return;
  }
  // The limits apply to the decoded bytes, not to the longer base64 text. Zero bytes pass, as the
  // choice of having no password.
  if (!bytes.empty() && (bytes.size() < 4 || bytes.size() > 32)) {
    ShowMessageAsync("Invalid password length. Should be between 4 and 32 characters.");
    return;
  }
  SetPrefString(keys::pref_svr_password, input);
  PageShowInputDlg("svr_dlg_password", "hide");
  ShowServerPassword();
}

void OnPermissionAnswer(std::string_view input) {
  const std::string stored = GetPrefString(keys::pref_svr_permission);
  // Comes before the running-server test, so confirming the dialog unchanged just closes it even
  // while a server runs. With nothing stored the dialog offers "internet", which differs from the
  // empty text and therefore goes the full way below.
  if (input == stored) {
    PageShowInputDlg("svr_dlg_permission", "hide");
    return;
  }
  if (CurrentServer()) {
    ShowMessageAsync("Please turn off VPN server first before changing permission settings.");
    return;
  }
  if (StartsWith(input, "custom|")) {
    // The prefix "custom|" is seven characters long; only the list behind it is tested, but the
    // text is stored with its prefix.
    const std::string error = CheckCustomPermission(input.substr(7));
    if (!error.empty()) {
      ShowMessageAsync(error);
      return;
    }
  } else if (!IsPermissionKeyword(input)) {
    ShowMessageAsync("Invalid permission setting.");
    return;
  }
  // Must precede ShowServerPermission, which reads the preference back and hands it to
  // SetPermission.
  SetPrefString(keys::pref_svr_permission, input);
  ShowServerPermission();
  PageShowInputDlg("svr_dlg_permission", "hide");
  // The warning only informs: the permission is already stored and set when it appears. Title and
  // text are encoded because '|' separates the fields of the dialog's argument.
  if (input == "lan" || input == "lancast" || input == "all") {
    PageShowInputDlg(
        "main_dlg_prompt",
        "svr_dlg_permission_warning|" + EncodeModifiedBase64Text("WARNING") + "|" +
            EncodeModifiedBase64Text(
                "Your new permission will allow the client device to be inside your firewall. It will have access to "
                "ALL local IP addresses reachable by your device, including network ports on this device. To limit "
                "access to only a specific subnet or devices, use the \"Whitelisted IPs\" option instead,e.g. "
                "\"192.168.1.1/16\"."));
  }
}

void OnPairedClientsAnswer(std::string_view input) {
  if (input == "cancelled") {
    ShowPairedClientCount();
    return;
  }
  if (!StartsWith(input, "delete")) return;
  // The id follows the six letters directly, so "delete42" removes the client with id 42.
  const int32_t id = StringToInt(input.substr(6));
  EnsureServerPairListLoaded();
  PairList& list = ServerPairList();
  // A copy, because the name and key are still needed for the request and the message, whatever
  // Remove does to the list. An id that is no longer listed ends here without a message, so a
  // repeated delete does nothing.
  std::optional<PairEntry> entry = list.FindCopy(id);
  if (!entry) return;
  SendCloudRequest("remove_pairing", RemovePairingParams(NextPrefSequence(keys::pref_svr_url_seq), id, entry->key));
  const std::string message = "Client device '" + entry->name + "' has been removed from pairing.";
  list.Remove(id);
  ShowPairedClientCount();
  ShowMessageAsync(message);
}

void OnConfirmHwIdAnswer(std::string_view input) {
  {
    // Only the answer to the question asked, and only once.
    std::lock_guard<std::mutex> g(g_confirm_lock);
    // The test for an empty slot is needed as well as the comparison, since an empty input would
    // equal an empty slot. A wrong answer leaves the question open for the right one.
    if (g_confirm_pending.empty() || input != g_confirm_pending) return;
    g_confirm_pending.clear();
  }
  const std::vector<std::string> parts = Split(input, '|');
  if (parts.size() < 2 || parts[1].empty() || !IsValidHardwareId(parts[1])) return;
  const int32_t id = StringToInt(parts[0]);
  PairList& list = ServerPairList();
  std::string name;
  {
    // Held from the search to the save, because e points into the list and another thread could
    // change it meanwhile. The name is copied out so that the message can be shown after the lock
    // is released.
    std::lock_guard<PairList> g(list);
    PairEntry* e = list.Find(id);
    if (!e) return;
    e->hw_id = parts[1];
    name = e->name;
    list.Save();
  }
  ShowMessageAsync(FormatString("Client device '%s' is now updated. Please connect again.", name.c_str()));
}

}  // namespace

std::string CheckCustomPermission(std::string_view list) {
  if (list.empty()) return "Please enter whitelisted custom IP addresses seperated by ';'.";
  // Letters fail here, so host names and most IPv6 texts are refused before any splitting.
  for (char c : list) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '/' || c == ':' || c == ';')) {
      return std::string("Invalid characters in custom IP.") + kListHint;
    }
  }
  for (const std::string& item : Split(list, ';')) {
    // The port is split off first and the mask second, so an entry reads address/mask:port.
    // "a.b.c.d/24:8080" gives "a.b.c.d/24" and 8080, and then the address and 24. Mask and port
    // may each be left out.
    const std::vector<std::string> host_port = Split(item, ':');
    if (host_port.empty() || host_port.size() > 2) return std::string("Invalid address string.") + kListHint;
    if (host_port.size() == 2) {
      const int32_t port = StringToInt(host_port[1]);
      if (port < 1 || port > 65535) return std::string("Invalid port number.") + kListHint;
    }
    const std::vector<std::string> address_mask = Split(host_port[0], '/');
    if (address_mask.empty() || address_mask.size() > 2) return std::string("Invalid address/mask string.") + kListHint;
    if (address_mask.size() == 2) {
      const int32_t mask = StringToInt(address_mask[1]);
      // Zero is refused because a /0 mask would cover every IPv4 address; 32 names a single one.
      if (mask < 1 || mask > 32) return std::string("Invalid mask number (1 to 32).") + kListHint;
    }
    if (!IsIpv4Text(address_mask[0])) return std::string("Invalid IP address.") + kListHint;
  }
  return "";
}

void ShowServerPassword() {
  // Whether a password is set is judged by the decoded bytes. The mask has a fixed length,
  // whatever the length of the password.
  const bool none = DecodeModifiedBase64(GetPrefString(keys::pref_svr_password)).empty();
  PageSetText("svr_txt_password", none ? "(No Password)" : kServerPasswordMask);
}

void ShowServerPermission() {
  // Has to come before the two texts, since PermissionText is not passed the permission it
  // describes. On page-ready this call also puts the stored permission into effect.
  SetPermission(GetPrefString(keys::pref_svr_permission));
  PageSetText("svr_txt_permission", PermissionText(true));
  PageSetText("svr_txt_permission_details", PermissionText(false));
}

void OnServerPageReady() {
  // With a server running, the list and the permission it works with are not loaded again from the
  // preferences.
  if (CurrentServer()) return;
  {
    PairList& list = ServerPairList();
    std::lock_guard<PairList> g(list);
    list.Load(keys::pref_svr_paired_clients);
  }
  ShowServerPassword();
  ShowServerPermission();
  ShowPairedClientCount();
  PageSetText("svr_txt_device_name", GetAppIdentity().device_name);
  // Keep-active starts on with each run of the program; the user's choice
  // then holds until the program ends, however often the frame is shown.
  if (!g_page_shown_before.exchange(true)) SetPrefInt(keys::pref_svr_keep_active, 1);
  PageSetActiveButton(GetPrefInt(keys::pref_svr_keep_active) != 0 ? "svr_btn_keep_alive_on" : "svr_btn_keep_alive_off");
  PageSetActiveButton(GetPrefInt(keys::pref_svr_lan_or_wan) == 1 ? "svr_btn_lan" : "svr_btn_wan");
  if (GetPrefInt(keys::pref_svr_log_on) != 0) {
    PageSetActiveButton("svr_btn_log_on");
    // May run again each time the frame is shown: opening closes the log first and reloads the
    // lines from the file, so they are not doubled.
    ServerLogFileOp("open");
    ShowLogCounter();
  } else {
    PageSetActiveButton("svr_btn_log_off");
  }
}

void OnServerButton(std::string_view id) {
  if (id == "svr_btn_wan") {
    SetPrefInt(keys::pref_svr_lan_or_wan, 0);
  } else if (id == "svr_btn_lan") {
    SetPrefInt(keys::pref_svr_lan_or_wan, 1);
  } else if (id == "svr_btn_keep_alive_off") {
    SetPrefInt(keys::pref_svr_keep_active, 0);
  } else if (id == "svr_btn_keep_alive_on") {
    SetPrefInt(keys::pref_svr_keep_active, 1);
  } else if (id == "svr_btn_on") {
    TurnServerOn();
  } else if (id == "svr_btn_off") {
    TurnServerOff();
  } else if (id == "svr_btn_new_client") {
    PairNewClient();
  } else if (id == "svr_txt_password") {
    if (CurrentServer()) {
      ShowMessageAsync("Please turn off VPN server first before changing password.");
    } else {
      PageShowInputDlg("svr_dlg_password", "");
    }
  } else if (id == "svr_txt_permission") {
    const std::string stored = GetPrefString(keys::pref_svr_permission);
    // An empty preference is offered as "internet" in the dialog but is not written until the user
    // answers.
    PageShowInputDlg("svr_dlg_permission", stored.empty() ? "internet" : stored);
  } else if (id == "svr_txt_paired_clients") {
    EnsureServerPairListLoaded();
    PageShowInputDlg("svr_dlg_paired_clients", ServerPairList().ToUiText());
  } else if (id == "svr_btn_log_on") {
    SetPrefInt(keys::pref_svr_log_on, 1);
    ServerLogFileOp("open");
    if (!ServerLogIsOpen()) {
      // No usable log folder or file: the switch does not stay on silently.
      SetPrefInt(keys::pref_svr_log_on, 0);
      PageSetActiveButton("svr_btn_log_off");
      ShowMessageAsync("The server log file could not be opened. Logging is turned off.");
    }
    ShowLogCounter();
  } else if (id == "svr_btn_log_off") {
    // This closes the log and empties the file, so switching logging off discards the lines
    // written so far. That is why the export button refuses while logging is off.
    ServerLogFileOp("delete");
    PageSetText("svr_txt_log_counter", "0 lines");
    SetPrefInt(keys::pref_svr_log_on, 0);
  } else if (id == "svr_btn_export_log") {
    if (GetPrefInt(keys::pref_svr_log_on) != 0) {
      std::function<bool(const std::string&)> opener;
      {
        std::lock_guard<std::mutex> g(g_opener_lock);
        // Copied under the lock and called after it is released, so an opener that takes long or
        // sets a new opener does not block on this mutex.
        opener = g_opener;
      }
      if (opener) opener(ServerLogPath());
    } else {
      ShowMessageAsync("Please turn on logging first. Log file is empty when logging is turned off.");
    }
  } else {
    ShowMessageAsync(FormatString("Invalid button id: %s", std::string(id).c_str()));
  }
}

// An id without a branch is ignored silently, unlike an unknown button id, which is reported to
// the user.
void OnServerDialogInput(std::string_view id, std::string_view input) {
  if (id == "svr_dlg_pairing") {
    OnPairingDialogAnswer(input);
  } else if (id == "svr_dlg_paired_clients") {
    OnPairedClientsAnswer(input);
  } else if (id == "svr_dlg_password") {
    OnPasswordAnswer(input);
  } else if (id == "svr_dlg_permission") {
    OnPermissionAnswer(input);
  } else if (id == "svr_dlg_confirm_hwid") {
    OnConfirmHwIdAnswer(input);
  }
}

void ExpectConfirmClient(const std::string& value) {
  {
    std::lock_guard<std::mutex> g(g_confirm_lock);
    // Stored before the question is asked, because the answer arrives on the UI thread and could
    // otherwise find the slot still empty. A newer question replaces an older one, whose answer is
    // then no longer accepted.
    g_confirm_pending = value;
  }
  AskConfirmClient(value);
}

void SetServerLogOpener(std::function<bool(const std::string&)> opener) {
  std::lock_guard<std::mutex> g(g_opener_lock);
  g_opener = std::move(opener);
}

void ResetServerPageForTest() {
  g_page_shown_before.store(false);
  std::lock_guard<std::mutex> g(g_confirm_lock);
  g_confirm_pending.clear();
}

}  // namespace zr
