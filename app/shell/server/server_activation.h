// Turning the server on through the cloud service, pairing a new client,
// and turning the server off; the server page's two status lines and its
// server-off state, which every other server module uses.
//
// The road on: svr_btn_on -> server_wait (the paired clients' ids and key
// hashes) -> its answer, on the request's own thread, stores the cloud
// session key and link address and starts the server session there. A new
// client: svr_btn_new_client -> the pairing dialog -> the six-digit code ->
// server_pairing -> its answer adds the client to the pairing list and goes
// on with server_wait. Off: svr_btn_off -> with a client connected the
// type-17 end record (reason 2) to it and, half a second later, the
// turn-off of that same session; otherwise the turn-off at once.
//
// One turn-off, once: TurnOffServerUi acts only when its StopVpnServer call
// took the server out of its slot, so of the page, the session thread and
// a delayed turn-off, only one shows the server off and writes the log's
// separator. A delayed turn-off remembers its session and leaves a newer
// one alone. svr_btn_on while a server runs is ignored.
//
// Threads: the buttons and the dialog run on the UI thread; the cloud
// answers on their request's thread; TurnOffServerUi, ShowServerOff and the
// setters on any thread (every page change is a posted statement). The
// process-wide values below are behind one mutex (texts) or atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zr {

class ServerCon;

// Shown wherever the page would show a password that is set.
inline constexpr const char* kServerPasswordMask = "********";
inline constexpr size_t kMaxPairedClients = 10;

// svr_txt_status / svr_txt_activate; with `log` also a server log line.
void SetServerStatusText(std::string_view text, bool log);
void SetServerActivateText(std::string_view text, bool log);
// The page's server-off state; a non-empty detail also shows a message box
// (unless a restart is pending).
void ShowServerOff(std::string_view reason, std::string_view detail = {});
// svr_txt_paired_clients: "Empty", "1 Device", "%d Devices".
void ShowPairedClientCount();

// The server pairing list, loaded from its preference when it never was.
void EnsureServerPairListLoaded();
// The ShortHashId of each entry's key, in list order, joined by "|".
std::string JoinPairedKeys();

void RequestServerWait();
void RequestServerPairing(std::string_view code);
void OpenPairingDialog();

// svr_btn_on, svr_btn_off, svr_btn_new_client and the pairing dialog's
// answer (UI thread).
void TurnServerOn();
void TurnServerOff();
void PairNewClient();
void OnPairingDialogAnswer(std::string_view answer);

// The answers to server_wait and server_pairing (the request's thread).
void OnServerCloudResponse(const std::string& name, const std::string& body);

// Stops the running server (with `only`: only while that is the current
// one) and shows it off; true when this call did it.
bool TurnOffServerUi(const std::string& reason, const ServerCon* only = nullptr);

// The sessionKey and iceServerAddr of the last accepted answer, and the
// tick of the last svr_btn_on.
std::string ServerCloudSessionKey();
std::string ServerCloudLinkAddress();
uint64_t ServerStartTick();

// The server's local network address (network order) as its last session
// found it; read by the restarter.
uint32_t ServerLocalAddress();
void SetServerLocalAddress(uint32_t address);

// Disables the button and enables it again one second later.
void BlockServerButtonForOneSecond(std::string_view id);

// Tests: forget the values above.
void ResetServerActivationForTest();

}  // namespace zr
