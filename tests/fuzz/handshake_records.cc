// Fuzz target: the three handshake records as each side receives them, run
// through the real handshakes over a scripted link.
//
// Input: a mode byte, then up to two 128-byte records (zero-padded).
//   mode bit 0 clear: the client handshake; record 1 is the ServerInitRecord
//     (clear), record 2 the clear ServerInfoRecord, which the harness
//     enciphers under the pairing key and the nonce of record 1.
//   mode bit 0 set: the server handshake; record 1 is the clear
//     ClientInfoRecord, enciphered by the harness under the key and the nonce
//     the server sent.
//   bit 1: put the marker into word 0 (so the fuzzer gets past the key check);
//   bit 2: the server has a password; bit 3: the pairing has a stored device
//   id; bit 4: no entry is selected (the server tries the paired keys).
// Also decodes and re-encodes each record directly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/config/deployment.h"
#include "engine/crypto/base64.h"
#include "engine/proto/handshake.h"
#include "engine/proto/handshake_records.h"
#include "zr/wire.h"

namespace {

constexpr uint32_t kMarker = 0x5A17C3E9;
const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16};

// Hands out scripted receives; `Produce` may build a record from what the
// other side has sent so far.
class ScriptLink : public zr::ByteLink {
 public:
  int Send(const void* data, size_t size) override {
    const auto* p = static_cast<const uint8_t*>(data);
    sent.insert(sent.end(), p, p + size);
    return static_cast<int>(size);
  }
  int Recv(void* data, size_t size, int) override {
    if (pos == incoming.size() && produce) {
      produce(this);
      produce = nullptr;
    }
    if (pos == incoming.size()) return 0;
    const size_t n = size < incoming.size() - pos ? size : incoming.size() - pos;
    std::memcpy(data, incoming.data() + pos, n);
    pos += n;
    return static_cast<int>(n);
  }
  std::vector<uint8_t> sent;
  std::vector<uint8_t> incoming;
  size_t pos = 0;
  void (*produce)(ScriptLink*) = nullptr;
};

class ClientEnv : public zr::ClientHandshakeEnv {
 public:
  void ShowStatus(const std::string&) override {}
  std::string UserSidText() override { return ""; }
  bool HasDebugToken(std::string_view t) override { return t == zr::kDebugTokenNoTimeout; }
  std::string ConnectLink() override { return ""; }
  void CloseLink() override {}
};

class ServerEnv : public zr::ServerHandshakeEnv {
 public:
  std::string ServerPassword() override { return password; }
  std::optional<zr::PairedClient> SelectedClient() override {
    if (!selected) return std::nullopt;
    return entry;
  }
  std::vector<zr::PairedClient> PairedClients() override { return {entry, entry}; }
  void SelectClient(const zr::PairedClient&) override {}
  void AskConfirmClient(const std::string& text) override {
    if (text.empty()) std::abort();
  }
  void SaveClientDevice(const zr::PairedClient&, const std::string& id) override {
    if (!zr::IsValidDeviceId(id)) std::abort();  // only checked, non-empty ids are stored
  }
  void ShowPairedClientCount() override {}
  int PermissionCode() override { return 3; }
  int32_t TunFlags() override { return 0; }
  uint32_t ServerLocalAddress() override { return zr::Ipv4(172, 20, 0, 5); }
  std::string ServerDeviceId() override { return "Srv0001"; }
  std::string password;
  bool selected = true;
  zr::PairedClient entry;
};

void DirectDecode(const uint8_t* block) {
  const zr::ServerInitRecord si = zr::ServerInitRecord::Decode(block);
  if (zr::ServerInitRecord::Decode(si.Encode().data()).nonce != si.nonce) std::abort();
  const zr::ClientInfoRecord ci = zr::ClientInfoRecord::Decode(block);
  if (ci.device_id.size() > 8) std::abort();
  if (zr::ClientInfoRecord::Decode(ci.Encode().data()).device_id != ci.device_id) std::abort();
  const zr::ServerInfoRecord sv = zr::ServerInfoRecord::Decode(block);
  const zr::ServerInfoRecord back = zr::ServerInfoRecord::Decode(sv.Encode().data());
  if (back.device_id != sv.device_id || back.session_key != sv.session_key || back.netmask != sv.netmask) {
    std::abort();
  }
  (void)zr::IsValidDeviceId(ci.device_id);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zr::Deployment d;
  d.peer_check_marker = kMarker;
  zr::OverrideDeployment(d);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  uint8_t rec[2][128] = {};
  for (size_t i = 1; i < size && i < 257; ++i) rec[(i - 1) / 128][(i - 1) % 128] = data[i];
  if (mode & 2) {
    zr::wire::StoreLe32(rec[0], kMarker);
    zr::wire::StoreLe32(rec[1], kMarker);
  }
  DirectDecode(rec[0]);
  DirectDecode(rec[1]);
  const std::string key_text = zr::EncodeModifiedBase64(kKey, 16);

  static zr::HandshakeBlock g_plain;
  if ((mode & 1) == 0) {
    ScriptLink link;
    link.incoming.assign(rec[0], rec[0] + 128);
    zr::HandshakeBlock info;
    std::memcpy(info.data(), rec[1], 128);
    zr::EncipherInfoRecord(kKey, rec[0] + 16, info.data());
    link.incoming.insert(link.incoming.end(), info.begin(), info.end());
    ClientEnv env;
    zr::ClientHandshakeParams p;
    p.pairing_key = key_text;
    p.password = (mode & 4) ? "pw" : "";
    p.device_id = "Cli0001";
    zr::GcmContext send, receive;
    p.peer_check.marker = zr::PeerCheckMarker(&p.peer_check.error);
    const zr::ClientHandshakeResult r = zr::RunClientHandshake(link, env, p, &send, &receive);
    if (r.error.empty() && !send.initialized()) std::abort();
    if (r.error.empty() && !r.server_device_id.empty() && !zr::IsValidDeviceId(r.server_device_id)) std::abort();
  } else {
    ScriptLink link;
    std::memcpy(g_plain.data(), rec[0], 128);
    link.produce = [](ScriptLink* l) {
      // The client's answer under the nonce the server just sent.
      if (l->sent.size() < 128) return;
      zr::HandshakeBlock b = g_plain;
      zr::EncipherInfoRecord(kKey, l->sent.data() + 16, b.data());
      l->incoming.insert(l->incoming.end(), b.begin(), b.end());
    };
    ServerEnv env;
    env.password = (mode & 4) ? "pw" : "";
    env.entry.id = 3;
    env.entry.key = key_text;
    env.entry.name = "n";
    env.entry.hw_id = (mode & 8) ? "Stored1" : "";
    env.selected = (mode & 16) == 0;
    zr::ServerHandshakeParams p;
    p.reject_wait_ms = 0;
    zr::GcmContext send, receive;
    p.peer_check.marker = zr::PeerCheckMarker(&p.peer_check.error);
    const zr::ServerHandshakeResult r = zr::RunServerHandshake(link, env, p, &send, &receive);
    if (r.error.empty() && (!send.initialized() || link.sent.size() != 256)) std::abort();
  }
  return 0;
}
