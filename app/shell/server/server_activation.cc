// Server activation, pairing and turn-off (see server_activation.h).
#include "shell/server/server_activation.h"

#include <array>
#include <atomic>
#include <mutex>

#include "engine/core/text.h"
#include "engine/core/timer_thread.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/md5.h"
#include "engine/gateway/permission.h"
#include "engine/proto/record.h"
#include "engine/session/server_con.h"
#include "engine/session/session_prefs.h"
#include "engine/store/pair_list.h"
#include "engine/store/prefs.h"
#include "shell/cloud/cloud_answer.h"
#include "shell/cloud/cloud_client.h"
#include "shell/cloud/cloud_requests.h"
#include "shell/frame/hub.h"
#include "shell/frame/identity.h"
#include "shell/frame/tray.h"
#include "shell/page/page_calls.h"
#include "shell/server/server_log.h"
#include "shell/server/server_restarter.h"
#include "zr/os/clock.h"

namespace zr {

namespace {

// Takes the VPN server from a button press to a running session and back to off. Turning on sends
// server_wait when clients are paired and opens the pairing dialog when none are; a valid code
// sends server_pairing, whose good answer adds the client and sends server_wait in turn.
// OnServerCloudResponse takes both answers, keeps the session key and link address in the shared
// values, and starts the server after server_wait. Failed requests end in ShowServerOff, while
// TurnOffServerUi first stops the session.
struct ActivationValues {
  std::mutex lock;
  std::string session_key;   // under lock
  std::string link_address;  // under lock
  std::atomic<uint64_t> start_tick{0};
  std::atomic<uint32_t> local_address{0};
};

ActivationValues& Values() {
  static auto* values = new ActivationValues;  // never destroyed: sessions may read it during exit
  return *values;
}

// Sleeps half a second, then turns off the session it was made for (and
// never a newer one).
class DelayedTurnOffServer : public CThread {
 public:
  explicit DelayedTurnOffServer(std::weak_ptr<ServerCon> session) : session_(std::move(session)) {}

 protected:
  void Run() override {
    os::SleepMs(500);
    // The weak pointer does not keep the session alive during the wait. If it is gone by now
    // nothing happens; otherwise s holds it while its raw pointer is in use.
    if (std::shared_ptr<ServerCon> s = session_.lock()) TurnOffServerUi("VPN server deactivated", s.get());
  }

 private:
  std::weak_ptr<ServerCon> session_;
};

// Accepts exactly six ASCII digits. The code stays text, so leading zeros survive: "004217"
// passes, "4217" does not.
bool IsPairingCode(const std::string& text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// ---- Status lines and the server-off state ------------------------------------------

void SetServerStatusText(std::string_view text, bool log) {
  PageSetText("svr_txt_status", text);
  if (log) WriteServerLog(text);
}

void SetServerActivateText(std::string_view text, bool log) {
  PageSetText("svr_txt_activate", text);
  if (log) WriteServerLog(text);
}

// Puts the page into its off state. The reason goes to the status line and the log, the detail
// only into a message box. While a restart is pending the activation line says so and the early
// return skips the box.
void ShowServerOff(std::string_view reason, std::string_view detail) {
  const std::string text = reason.empty() ? std::string("Turn on to allow client connections") : std::string(reason);
  SetServerStatusText(text, true);
  PageSetActiveButton("svr_btn_off");
  if (ServerRestartPending()) {
    SetServerActivateText("Restarting VPN server...", true);
    return;
  }
  SetServerActivateText("Activate VPN Server", false);
  // Adds a full stop only where the reason lacks one: "Timed out" with detail "Try again." reads
  // "Timed out. Try again."
  if (!detail.empty()) ShowMessageAsync(text + (EndsWith(text, ".") ? "" : ".") + " " + std::string(detail));
}

void EnsureServerPairListLoaded() {
  PairList& list = ServerPairList();
  std::lock_guard<PairList> g(list);
  // An empty pref_name marks a list not loaded yet. Test and load share one hold of the list's
  // lock, so two threads cannot both find it empty and load twice.
  if (list.pref_name().empty()) list.Load(keys::pref_svr_paired_clients);
}

void ShowPairedClientCount() {
  EnsureServerPairListLoaded();
  const size_t n = ServerPairList().size();
  if (n == 0) {
    PageSetText("svr_txt_paired_clients", "Empty");
  } else {
    PageSetText("svr_txt_paired_clients", FormatString(n == 1 ? "%d Device" : "%d Devices", static_cast<int>(n)));
  }
}

// Sends out a short hash for each key instead of the key itself. Two keys give "h1|h2", an empty
// list gives "".
std::string JoinPairedKeys() {
  EnsureServerPairListLoaded();
  std::string out;
  for (const PairEntry& e : ServerPairList().Entries()) {
    if (!out.empty()) out += "|";
    out += ShortHashId(e.key);
  }
  return out;
}

// ---- Requests ------------------------------------------------------------------------

void RequestServerWait() {
  EnsureServerPairListLoaded();
  if (ServerPairList().size() == 0) {
    ShowServerOff("No paired clients. Please select Pair New Client.");
    return;
  }
  // Only the fact that a password is set goes into the request, not the password.
  const bool has_password = !GetPrefString(keys::pref_svr_password).empty();
  SendCloudRequest("server_wait", ServerWaitParams(NextPrefSequence(keys::pref_svr_url_seq), JoinPairedIds(),
                                                   JoinPairedKeys(), has_password));
}

void RequestServerPairing(std::string_view code) {
  SetServerStatusText("Pairing with client device...", true);
  const AppIdentity& id = GetAppIdentity();
  SendCloudRequest("server_pairing", ServerPairingParams(NextPrefSequence(keys::pref_svr_url_seq), code, id.device_name,
                                                         id.machine_guid));
}

void OpenPairingDialog() {
  PageSetActiveButton("svr_btn_on");
  SetServerStatusText("Pairing with client", false);
  const bool no_password = GetPrefString(keys::pref_svr_password).empty();
  // The dialog text has two parts split by a bar: the password label in modified base64, then the
  // permission text. The label is a fixed mask or "(No Password)", so the stored password does not
  // reach the page.
  PageShowInputDlg("svr_dlg_pairing", EncodeModifiedBase64Text(no_password ? "(No Password)" : kServerPasswordMask) +
                                          "|" + PermissionText(true));
}

// ---- Buttons ----------------------------------------------------------------------

void BlockServerButtonForOneSecond(std::string_view id) {
  PageEnableButton(id, false);
  // The timer's callback runs after this call has returned, so it captures its own string; the
  // view's memory may be gone by then.
  const std::string button(id);
  auto timer = std::make_shared<TimerThread>("ButtonTimer", [button] {
    PageEnableButton(button, true);
    return false;
  });
  // A result of 0 means the timer did not start. Nothing else here would enable the button again,
  // so it is done at once.
  if (CThread::Start(timer) == 0) PageEnableButton(id, true);
}

void TurnServerOn() {
  // A second press while the server runs would start a second session.
  if (CurrentServer()) return;
  Values().start_tick.store(os::TickCount64());
  StopServerRestarter();
  BlockServerButtonForOneSecond("svr_btn_off");
  EnsureServerPairListLoaded();
  // With no paired client there is nobody to wait for, so turning on becomes pairing; a completed
  // pairing then sends server_wait by itself.
  if (ServerPairList().size() == 0) {
    PairNewClient();
    return;
  }
  SetServerStatusText("Verifying network connection...", true);
  RequestServerWait();
}

void TurnServerOff() {
  // ShowServerOff asks ServerRestartPending, so the restarter is stopped before any path below
  // reaches it.
  StopServerRestarter();
  AdvanceRequestGeneration();
  BlockServerButtonForOneSecond("svr_btn_on");
  SetServerStatusText("Turning off VPN server...", false);
  std::shared_ptr<ServerCon> s = CurrentServer().Get();
  if (!s) {
    ShowServerOff("VPN server turned off");
    return;
  }
  if (s->state() == 3) {
    // The client hears why before its link goes: reason 2, turned off.
    s->QueueControl(TunnelRecordType::kServerEnd, kServerEndTurnedOff);
    // The half-second wait runs on its own thread, so the button call returns at once and the
    // queued record gets time to leave. If the thread cannot start, the session is turned off
    // right here without the wait.
    if (CThread::Start(std::make_shared<DelayedTurnOffServer>(s)) != 0) return;
    TurnOffServerUi("VPN server deactivated", s.get());
    return;
  }
  TurnOffServerUi("VPN server turned off", s.get());
}

void PairNewClient() {
  EnsureServerPairListLoaded();
  // Checked before the server is turned off, so a refused pairing leaves a running session alone.
  if (ServerPairList().size() >= kMaxPairedClients) {
    ShowMessageAsync(
        "Zorvane server can only pair with a maximum of 10 client devices. Please remove an existing pairing before "
        "adding new one.");
    return;
  }
  if (CurrentServer()) TurnServerOff();
  OpenPairingDialog();
}

void OnPairingDialogAnswer(std::string_view answer) {
  if (answer == "cancelled") {
    ShowServerOff("Pairing Cancelled.");
    return;
  }
  std::string code(answer);
  Trim(code);
  // The dialog closes before the code is checked, so a wrong code closes it too. Trim has already
  // run: " 123456 " is accepted, "12345" is not.
  PageShowInputDlg("svr_dlg_pairing", "hide");
  if (IsPairingCode(code)) {
    RequestServerPairing(code);
  } else {
    ShowServerOff("Invalid Pairing Code.",
                  "Please enter the 6-digit number displayed in the Zorvane app on the client device.");
  }
}

// ---- Answers --------------------------------------------------------------------------

void OnServerCloudResponse(const std::string& name, const std::string& body) {
  if (body.empty()) {
    ShowServerOff("Server request failed. Try again later.", "Verify Internet connectivity if issue persists.");
    return;
  }
  const QueryMap answer = ParseQueryString(body);
  const std::string error = CloudAnswerError(answer);
  if (!error.empty()) {
    if (name == "server_wait") ShowServerOff(error, "Failed to start VPN server.");
    if (name == "server_pairing") ShowServerOff(error, "Failed to pair with client device.");
    return;
  }
  const std::string key = GetMapValue(answer, "sessionKey");
  std::array<uint8_t, 16> raw{};
  // The decoded bytes serve only as a check; the key is stored in its text form.
  if (!DecodeCloudKey(key, &raw)) {
    ShowServerOff("Bad connection parameters encoding.", "Please try again later.");
    return;
  }
  {
    // The block ends the lock before the server starts. The mutex is not recursive, so a
    // ServerCloudSessionKey call on this thread would otherwise deadlock.
    ActivationValues& v = Values();
    std::lock_guard<std::mutex> g(v.lock);
    v.session_key = key;
    v.link_address = GetMapValue(answer, "iceServerAddr");
  }
  if (name == "server_wait") {
    // The ping values and the permission are stored before StartVpnServer, so the new session can
    // find them in place.
    SetPrefString(keys::session_ping1, GetMapValue(answer, "ping1"));
    SetPrefString(keys::session_ping2, GetMapValue(answer, "ping2"));
    SetServerStatusText("Starting VPN Server...", true);
    LoadPermissionFromPrefs();
    StartVpnServer();
    return;
  }
  if (name == "server_pairing") {
    const int32_t id = StringToInt(GetMapValue(answer, "pairId"));
    if (id == 0) {
      ShowServerOff("Bad pairing id detected.", "Please try again later.");
      return;
    }
    EnsureServerPairListLoaded();
    if (!ServerPairList().Add(id, GetMapValue(answer, "pairKey"),
                              DecodeModifiedBase64Text(GetMapValue(answer, "cliName")), GetMapValue(answer, "hwId"))) {
      // A key the list cannot hold (or a store that refused it).
      ShowServerOff("Bad connection parameters encoding.", "Please try again later.");
      return;
    }
    ShowPairedClientCount();
    SetServerStatusText("Pairing completed, starting VPN server...", true);
    // The pairing answer does not start the server. This request carries the list with the new
    // client in it, and its answer replaces the session key and link address stored above.
    RequestServerWait();
  }
}

// ---- Turn-off ----------------------------------------------------------------------

bool TurnOffServerUi(const std::string& reason, const ServerCon* only) {
  // Only the caller that takes the server out of its slot goes on.
  if (!StopVpnServer(reason, only)) return false;
  TrayServerReady(false);
  ShowServerOff(reason);
  PageShowConnectPanel(false, false);
  WriteServerLog(std::string(44, '='));
  return true;
}

// ---- Values -----------------------------------------------------------------------

std::string ServerCloudSessionKey() {
  ActivationValues& v = Values();
  std::lock_guard<std::mutex> g(v.lock);
  return v.session_key;
}

std::string ServerCloudLinkAddress() {
  ActivationValues& v = Values();
  std::lock_guard<std::mutex> g(v.lock);
  return v.link_address;
}

// The start tick and local address are atomics read without the lock, so they may change
// independently of the key and link address.
uint64_t ServerStartTick() { return Values().start_tick.load(); }
uint32_t ServerLocalAddress() { return Values().local_address.load(); }
void SetServerLocalAddress(uint32_t address) { Values().local_address.store(address); }

void ResetServerActivationForTest() {
  ActivationValues& v = Values();
  std::lock_guard<std::mutex> g(v.lock);
  v.session_key.clear();
  v.link_address.clear();
  v.start_tick.store(0);
  v.local_address.store(0);
}

}  // namespace zr
