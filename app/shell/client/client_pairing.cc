// The client pairing flow (see client_pairing.h).
//
// Threads: the pairing thread (Run), its PairingTimer (TimerTick) and the UI
// thread (StopRunningPairing from the cancel and the off button) share the
// running-pairing slot (a Slot, so a stop is one compare-exchange) and the
// countdown (atomic). Page changes are posted page calls.
#include "shell/client/client_pairing.h"

#include <algorithm>
#include <cstring>

#include "engine/core/net.h"
#include "engine/core/text.h"
#include "engine/crypto/aes.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/keyed.h"
#include "engine/store/pair_list.h"
#include "engine/store/prefs.h"
#include "engine/wan/cloud_link.h"
#include "engine/wan/cloud_messages.h"
#include "shell/client/client_connect.h"
#include "shell/client/client_controller.h"
#include "shell/client/client_state.h"
#include "shell/page/page_calls.h"
#include "zr/os/memory.h"

namespace zr {

Slot<ClientPairing>& RunningPairing() {
  static auto* slot = new Slot<ClientPairing>;  // never destroyed: threads may use it during exit
  return *slot;
}

bool PairingRunning() { return RunningPairing().Get() != nullptr; }

bool StopRunningPairing() {
  std::shared_ptr<ClientPairing> p = RunningPairing().Get();
  return p && p->Stop();
}

void StartClientPairing(int32_t code, int32_t pair_id, const std::array<uint8_t, 16>& session_key,
                        const std::string& address) {
  auto pairing = std::make_shared<ClientPairing>(code, pair_id, session_key, address);
  if (std::shared_ptr<ClientPairing> old = RunningPairing().Get()) old->Stop();
  RunningPairing().Set(pairing);
  // An off that came after the answer was read: the off either found this
  // pairing in the slot or the state already 0 here.
  if (GetClientState() != kClientRequesting) {
    pairing->Stop();
    return;
  }
  if (CThread::Start(pairing) == 0) pairing->Stop();
}

bool IsCloudHardwareId(const std::string& hw_id) {
  if (hw_id.size() != 7) return false;
  return std::all_of(hw_id.begin(), hw_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool StorePairingMessage(const uint8_t message[128], const std::array<uint8_t, 16>& session_key,
                         const std::array<uint8_t, 16>& s, int32_t pair_id, const std::string& sid) {
  std::optional<CloudPairingMessage> m = ParseCloudPairingMessage(message, kCloudPairingMessageSize);
  if (!m || !IsCloudHardwareId(m->hardware_id)) return false;
  std::array<uint8_t, 16> key = m->encrypted_pair_key;
  CbcDecryptWithKey(session_key.data(), s.data(), key.data(), key.size());
  std::string key_text = EncodeModifiedBase64(key.data(), key.size());
  os::SecureWipe(key.data(), key.size());
  if (!sid.empty()) {
    std::string plain = key_text;
    key_text = EncryptWithSecret(plain, sid);
    std::fill(plain.begin(), plain.end(), '\0');
  }
  const bool added = !key_text.empty() && ClientPairList().Add(pair_id, key_text, m->device_name, m->hardware_id);
  std::fill(key_text.begin(), key_text.end(), '\0');
  if (added) SelectServer(pair_id);
  return added;
}

ClientPairing::ClientPairing(int32_t code, int32_t pair_id, const std::array<uint8_t, 16>& session_key,
                             std::string address)
    : code_(code), pair_id_(pair_id), session_key_(session_key), address_(std::move(address)) {}

ClientPairing::~ClientPairing() {
  RunningPairing().ClearIf(this);
  CloseSocketField(socket_);
  os::SecureWipe(session_key_.data(), session_key_.size());
}

bool ClientPairing::Running() const { return RunningPairing().Holds(this); }

bool ClientPairing::Stop() {
  // Keeps this object alive for the rest of the call whoever held it.
  std::shared_ptr<ClientPairing> keep = RunningPairing().Get();
  if (!RunningPairing().ClearIf(this)) return false;
  countdown_ = 0;
  CloseSocketField(socket_);
  if (dialog_shown_.exchange(false)) PageShowInputDlg("cli_dlg_pairing", "hide");
  return true;
}

bool ClientPairing::TimerTick() {
  if (!Running()) return false;
  const int secs = countdown_.fetch_sub(1) - 1;
  if (secs < 0) return false;
  if (secs == 0) {
    if (Stop()) ShowClientOff("VPN server pairing timed out.", true);
    return false;
  }
  PageSetText("cli_txt_pairing_timer", FormatString("Pairing code expires in %02d:%02d", secs / 60, secs % 60));
  return true;
}

void ClientPairing::Run() {
  std::array<uint8_t, 16> s{};
  const std::string error =
      ConnectCloudServer(socket_, address_, CloudLinkRole::kPairingClient, pair_id_, session_key_.data(), &s,
                         [](const std::string& t) { SetClientStatusText(t); });
  if (!Running()) return;
  os::SocketPtr sock = socket_.Get();
  if (!error.empty() || !sock) {
    if (Stop()) ShowClientOff(error.empty() ? "Cloud connection error during client pairing." : error);
    return;
  }
  SetClientStatusText("Waiting for pairing on server side...");
  dialog_shown_ = true;
  PageShowInputDlg("cli_dlg_pairing", std::to_string(code_));
  countdown_ = kPairingSeconds;
  std::weak_ptr<ClientPairing> weak = weak_from_this();
  GetClientPlatform()->StartTimer("PairingTimer", [weak] {
    std::shared_ptr<ClientPairing> p = weak.lock();
    return p && p->TimerTick();
  });

  uint8_t message[kCloudPairingMessageSize];
  // The receive gives up a second before the countdown's last tick, so the
  // expiry is this thread's to report.
  int got = RecvAll(*sock, message, sizeof message, kPairingSeconds - 1);
  if (!Running()) return;
  if (got != static_cast<int>(sizeof message)) {
    const int err = got < 0 ? os::LastSocketError() : 0;
    if (!Stop()) return;
    if (err == os::kWsaEtimedout || err == os::kWsaEwouldblock) {
      ShowClientOff("VPN server pairing timed out.", true);
    } else {
      ShowClientOff(FormatString("VPN client pairing failed (err=%d).", err));
    }
    return;
  }
  if (!StorePairingMessage(message, session_key_, s, pair_id_, GetClientPlatform()->UserSidText())) {
    if (Stop()) ShowClientOff(FormatString("VPN client pairing failed (err=%d).", 0));
    return;
  }
  os::SecureWipe(message, sizeof message);
  SetClientStatusText("Pairing successful. Waiting for server...");

  got = RecvAll(*sock, message, sizeof message, kPairingSecondMessageSeconds);
  if (!Stop()) return;
  if (got != static_cast<int>(sizeof message)) {
    ShowClientOff("Cloud connection error during client pairing.");
    return;
  }
  // The server is up: the connection request follows on this thread, unless
  // the user turned the client off meanwhile.
  if (GetClientState() == kClientRequesting) StartClientConnect();
}

}  // namespace zr
