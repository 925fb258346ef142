// Client connection requests and cloud answers (see client_connect.h).
//
// The session values a client_connect answer stores are read by the WAN
// link (session key, link server, connection id, address servers) and by
// the session (limits); the debug token KRUDY reuses them without a request.
#include "shell/client/client_connect.h"

#include <array>

#include "engine/core/format.h"
#include "engine/core/text.h"
#include "engine/crypto/keyed.h"
#include "engine/crypto/md5.h"
#include "engine/session/session_prefs.h"
#include "engine/store/prefs.h"
#include "shell/client/client_controller.h"
#include "shell/client/client_pairing.h"
#include "shell/client/client_state.h"
#include "shell/client/client_stats.h"
#include "shell/cloud/cloud_answer.h"
#include "shell/cloud/cloud_requests.h"
#include "shell/cloud/cloud_service.h"
#include "shell/frame/hub.h"
#include "shell/frame/identity.h"
#include "shell/page/page_calls.h"

namespace zr {

namespace {

std::shared_ptr<ClientPlatform> P() { return GetClientPlatform(); }

std::string DeviceId() { return ShortHashId(GetAppIdentity().machine_guid); }

// Runs while the state is still requesting. All values are stored before the client can start, so
// the session finds those of this answer and not of an earlier one.
void HandleConnectAnswer(const QueryMap& answer, int32_t pair_id) {
  SetPrefInt(keys::session_tafter, StringToInt(GetMapValue(answer, kKeyTafter)));
  SetPrefInt(keys::session_tsend, StringToInt(GetMapValue(answer, kKeyTsend)));
  SetPrefInt(keys::session_trecv, StringToInt(GetMapValue(answer, kKeyTrecv)));
  SetPrefString(keys::session_ping1, GetMapValue(answer, kKeyPing1));
  SetPrefString(keys::session_ping2, GetMapValue(answer, kKeyPing2));
  const int32_t con_id = StringToInt(GetMapValue(answer, kKeyConId));
  // A value other than 0 marks the connection as counted, which is what makes ReportEndConnect
  // send a report later.
  SetPrefInt(keys::session_con_id, con_id);
  SetPrefString(keys::pref_last_pairid,
                FormatString("%d-%s", static_cast<int>(pair_id),
                             XorHexTail(static_cast<uint32_t>(pair_id), static_cast<uint32_t>(con_id)).c_str()));
  const int32_t flags = StringToInt(GetMapValue(answer, kKeyFlags));
  // Forgets the password of an earlier attempt. StartVpnClient then passes an empty one unless the
  // password dialog sets a new one first.
  SetConnectionPassword("");
  SetTunnelKindShown(false);
  // Only the lowest bit asks for a password: flags 3 opens the dialog, flags 2 starts at once.
  // While the dialog is open the state stays requesting, which the dialog's handler checks before
  // it accepts input.
  if ((flags & 1) != 0) {
    SetClientStatusText("VPN Server detected, password needed...");
    PageShowInputDlg("cli_dlg_pass", "");
  } else {
    SetClientStatusText("VPN Server detected, starting client...");
    StartVpnClient();
  }
}

}  // namespace

void StartClientConnect() {
  if (HasDebugToken(nullptr, "KRUDY")) {
    // Reuse needs all four stored values; if one is missing the attempt ends here instead of
    // falling back to a request.
    if (!GetPrefString(keys::session_cli_session_key_base).empty() &&
        !GetPrefString(keys::session_cli_ice_server_address).empty() && !GetPrefString(keys::session_ping1).empty() &&
        !GetPrefString(keys::session_ping2).empty()) {
      SetClientStatusText("Starting client reuse session...");
      StartVpnClient();
    } else {
      ShowClientOff("Invalid client session data.");
    }
    return;
  }
  SetClientStatusText("Verifying network connection...");
  RequestClientConnect();
}

void RequestClientPairing() {
  // No existing server is asked for here. With the id at 0, a late answer to an earlier connect
  // request is dropped by OnClientCloudResponse.
  SetPendingConnectPairId(0);
  const AppIdentity& id = GetAppIdentity();
  P()->SendRequest(kReqClientPairing,
                   ClientPairingParams(NextPrefSequence(keys::pref_cli_url_seq), id.device_name, id.machine_guid));
}

void RequestClientConnect() {
  std::optional<PairEntry> server = SelectedServer();
  if (!server) {
    ShowClientOff("Invalid pairing");
    return;
  }
  std::string key = server->key;
  // The length tells the two stored forms apart: a longer text is a protected key, which is opened
  // with the user's SID. If there is no SID or the key does not open, the attempt ends before
  // anything is sent.
  if (key.size() > kMaxPlainPairKeyLength) {
    const std::string sid = P()->UserSidText();
    if (sid.empty()) {
      ShowMessageAsync("Authentication required for connection. Bad state.");
      ShowClientOff("Invalid pairing");
      return;
    }
    key = DecryptWithSecret(key, sid);
    if (key.empty()) {
      ShowClientOff("Invalid pairing");
      return;
    }
  }
  // Set before sending, because the answer arrives on another thread and is compared with this id.
  SetPendingConnectPairId(server->id);
  P()->SendRequest(kReqClientConnect, ClientConnectParams(NextPrefSequence(keys::pref_cli_url_seq), server->id, key));
  std::fill(key.begin(), key.end(), '\0');
}

void OnClientCloudResponse(const std::string& name, const std::string& body) {
  // An answer that comes after the user has turned the client off, or after the session has begun
  // starting, is dropped here.
  if (GetClientState() != kClientRequesting) return;
  // A failure ends the request only while it is still the one waited for.
  auto fail = [] { return ExchangeClientState(kClientRequesting, kClientIdle); };
  if (body.empty()) {
    // The exchange decides again, since an off may have come after the check above. If it did, the
    // message for that off stays on the page and this failure is not shown.
    if (fail()) ShowClientOff("Client request failed. Try again later", true);
    return;
  }
  const QueryMap answer = ParseQueryString(body);
  const std::string error = CloudAnswerError(answer);
  if (!error.empty()) {
    if (!fail()) return;
    // The status line gets the bare error and the message box the longer text, so ShowClientOff is
    // told not to open a box of its own.
    if (StringToInt(GetMapValue(answer, kKeyErrCode)) == kErrCodeServerNotActivated) {
      ShowClientOff(error, false);
      ShowMessageAsync(error + kActivationSentence);
    } else {
      ShowClientOff(error, true);
    }
    return;
  }
  const std::string key_text = GetMapValue(answer, kKeySessionKey);
  std::array<uint8_t, 16> key{};
  // The key is decoded before anything is stored, so an answer with a malformed key leaves the
  // earlier session values as they were.
  if (!DecodeCloudKey(key_text, &key)) {
    if (fail()) ShowClientOff("Bad connection parameters encoding.", true);
    return;
  }
  const bool connect = name == kReqClientConnect;
  std::optional<PairEntry> server;
  if (connect) {
    // Only for the server it was asked for, and only while it is selected.
    server = SelectedServer();
    const int32_t asked = PendingConnectPairId();
    // If the request was for server 12 and the user has since selected 15, the answer is dropped
    // before its key or addresses are stored.
    if (!server || asked == 0 || server->id != asked) return;
  }
  // The key is kept in its encoded text form, for pairing and connecting alike; the decoded bytes
  // go only to StartClientPairing.
  SetPrefString(keys::session_cli_session_key_base, key_text);
  SetPrefString(keys::session_cli_ice_server_address, GetMapValue(answer, kKeyIceServerAddr));
  if (name == kReqClientPairing) {
    StartClientPairing(StringToInt(GetMapValue(answer, kKeyPairCode)), StringToInt(GetMapValue(answer, kKeyPairId)),
                       key, GetMapValue(answer, kKeyIceServerAddr));
    return;
  }
  // server holds a value here, as the connect branch above returns otherwise.
  if (connect) HandleConnectAnswer(answer, server->id);
}

// Reached from a connect answer, the password dialog or session reuse. Each of them needs the
// state to be requesting still; of two calls racing each other only one gets past the exchange.
void StartVpnClient() {
  std::optional<PairEntry> server = SelectedServer();
  if (!server) {
    ShowClientOff("Invalid pairing");
    return;
  }
  // 1 -> 3 in one step: an off since the answer was read starts nothing.
  if (!ExchangeClientState(kClientRequesting, kClientStarting)) return;
  SetPendingConnectPairId(0);
  SetClientStatusText("Starting VPN...");
  // The key goes out as it is stored, possibly in protected form, unlike in RequestClientConnect,
  // which opens it first. The password must have been set by now.
  P()->StartSession(server->key, GetConnectionPassword(), DeviceId());
}

void ReportEndConnect(std::string_view reason) {
  // Reading and clearing in one step means that of two threads ending the same connection only one
  // sees the id. The figures below are cleared the same way, so they do not carry over into the
  // next connection's report.
  const int32_t con_id = ExchangePrefInt(keys::session_con_id, 0);
  if (con_id == 0) return;
  EndConnectReport report;
  report.con_id = con_id;
  report.tun_flags = ExchangePrefInt(keys::session_tun_flags, 0);
  report.tun_svr_id = ExchangePrefInt(keys::session_tunnel_server_id, 0);
  report.up_mb = ExchangePrefInt(keys::session_up_mb, 0);
  report.down_mb = ExchangePrefInt(keys::session_down_mb, 0);
  std::optional<PairEntry> server = SelectedServer();
  // A report has to name its pairing, so without a selected server nothing is sent.
  if (!server || server->id == 0) return;
  report.pair_id = server->id;
  P()->SendDelayedRequest(kReqEndConnect, EndConnectParams(NextPrefSequence(keys::pref_cli_url_seq), report, reason));
}

}  // namespace zr
