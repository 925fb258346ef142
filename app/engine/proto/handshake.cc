// Client and server handshakes (protocol in handshake.h and
// handshake_records.h). Both run on one session thread, straight on the
// link; every 128-byte receive loops until the record is whole, never asks
// for more than the record, and ends at the handshake time-out. The server
// reads its password once, compares proofs in constant time, validates the
// peer's device id, and never replaces a stored device id by an empty one.
#include "engine/proto/handshake.h"

#include <cstdio>
#include <cstring>

#include "engine/core/random.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/keyed.h"
#include "engine/proto/handshake_records.h"
#include "zr/os/clock.h"
#include "zr/os/memory.h"

namespace zr {
namespace {

// Wiped when it goes out of scope.
template <size_t N>
struct Secret {
  uint8_t b[N] = {};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { os::SecureWipe(b, N); }
};

// The 16-byte key of a modified base64 text; false unless it decodes to
// exactly 16 bytes.
bool DecodePairingKey(std::string_view text, uint8_t out[16]) {
  std::vector<uint8_t> bytes = DecodeModifiedBase64(text);
  const bool ok = bytes.size() == 16;
  if (ok) std::memcpy(out, bytes.data(), 16);
  if (!bytes.empty()) os::SecureWipe(bytes.data(), bytes.size());
  return ok;
}

void WipeBlock(HandshakeBlock& b) { os::SecureWipe(b.data(), b.size()); }

bool KeyContexts(GcmContext* send, GcmContext* receive, const uint8_t key[32], const uint8_t nonce[16]) {
  return send->Init(key, nonce) && receive->Init(key, nonce);
}

// The marker the session passed in, when it can serve.
std::optional<uint32_t> UsableMarker(const PeerCheck& check, std::string* error) {
  if (!check.marker) {
    *error = check.error;
    return std::nullopt;
  }
  if (!IsUsablePeerCheckMarker(*check.marker)) {
    *error = "deployment: peer_check_marker cannot be 0, 0xABCD or 0x6789";
    return std::nullopt;
  }
  return check.marker;
}

}  // namespace

std::string Ipv4ToText(uint32_t address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// ---- Client ---------------------------------------------------------------

ClientHandshakeResult RunClientHandshake(ByteLink& link, ClientHandshakeEnv& env, const ClientHandshakeParams& params,
                                         GcmContext* send, GcmContext* receive) {
  ClientHandshakeResult r;
  std::string marker_error;
  const std::optional<uint32_t> marker = UsableMarker(params.peer_check, &marker_error);
  if (!marker) {
    r.error = "Cannot connect: " + marker_error;
    return r;
  }

  // 1-2. The pairing key, unprotected with the user's SID when it is in that form.
  std::string key_text = params.pairing_key;
  if (key_text.size() >= 32) {
    const std::string sid = env.UserSidText();
    if (sid.empty()) {
      r.error = "Encrypted pairKey missing authentication. Remove pairing and try again.";
      return r;
    }
    key_text = DecryptWithSecret(key_text, sid);
  }
  Secret<16> key;
  const bool key_ok = DecodePairingKey(key_text, key.b);
  os::SecureWipe(key_text.data(), key_text.size());
  if (!key_ok) {
    r.error = "Bad pairing key";
    return r;
  }

  // 3. The link.
  env.ShowStatus("Connecting to server...");
  std::string connect_error = env.ConnectLink();
  if (!connect_error.empty()) {
    env.CloseLink();
    r.error = std::move(connect_error);
    return r;
  }

  // 4. The server's first record.
  env.ShowStatus("Authenticating with server...");
  HandshakeBlock block{};
  if (RecvExact(link, block.data(), block.size(), params.recv_timeout_ms) != static_cast<int>(kHandshakeRecordSize)) {
    r.error = "Fail to receive init data from VPN server.";
    return r;
  }
  const ServerInitRecord init = ServerInitRecord::Decode(block.data());

  // 5. Flags from the debug code.
  if (env.HasDebugToken(kDebugTokenPlain)) {
    r.client_flags |= kClientFlagPlain;
    r.plain = true;
  }
  if (env.HasDebugToken(kDebugTokenNoTimeout)) {
    r.client_flags |= kClientFlagNoTimeout;
    r.no_timeout = true;
  }

  // 6. Our answer.
  ClientInfoRecord info;
  info.marker = *marker;
  info.flags = r.client_flags;
  info.device_id = params.device_id.substr(0, 8);
  if (!params.password.empty()) {
    info.proof = MakePasswordProof(params.password, init.challenge.data(), init.nonce.data());
  }
  block = info.Encode();
  EncipherInfoRecord(key.b, init.nonce.data(), block.data());
  if (SendAll(link, block.data(), block.size()) != kHandshakeRecordSize) {
    r.error = "Failed to send client info.";
    return r;
  }

  // 7. The server's answer.
  env.ShowStatus("Receiving server info...");
  const int got = RecvExact(link, block.data(), block.size(), params.recv_timeout_ms);
  if (got != static_cast<int>(kHandshakeRecordSize)) {
    r.error = got == -1 ? "Connection closed by server." : "Connection refused by server.";
    return r;
  }

  // 8. Its status.
  DecipherInfoRecord(key.b, init.nonce.data(), block.data());
  ServerInfoRecord answer = ServerInfoRecord::Decode(block.data());
  WipeBlock(block);
  Secret<32> session_key;
  std::memcpy(session_key.b, answer.session_key.data(), 32);
  os::SecureWipe(answer.session_key.data(), answer.session_key.size());
  if (answer.status == kStatusWrongPassword) {
    r.error = "Invalid password, please verify and try again";
    return r;
  }
  if (answer.status == kStatusConfirmDevice) {
    r.error = "Client device need confirming on server side";
    return r;
  }
  if (answer.status != *marker || (!answer.device_id.empty() && !IsValidDeviceId(answer.device_id))) {
    r.error = "Server info corruption received.";
    return r;
  }

  // 9. Accepted.
  if (!KeyContexts(send, receive, session_key.b, init.nonce.data())) {
    send->Free();
    receive->Free();
    r.error = "Server info corruption received.";
    return r;
  }
  r.server_device_id = answer.device_id;
  r.offer_ip = Ipv4ToText(answer.client_address);
  r.offer_router = Ipv4ToText(answer.server_address);
  r.offer_permission = answer.permission;
  r.cell_remote = (answer.flags & kServerFlagCellular) ? 1 : 0;
  r.addresses.client = answer.client_address;
  r.addresses.gateway = answer.server_address;
  r.addresses.dns = answer.server_address;
  r.addresses.netmask = answer.netmask;
  TunnelAddresses::Set(r.addresses);
  env.OnAccepted(r);
  env.ShowStatus("VPN Server connected!!");
  return r;
}

// ---- Server ---------------------------------------------------------------

namespace {

// Sends a rejection status (enciphered like every answer), then gives the
// client time to read it.
void Reject(ByteLink& link, const ServerHandshakeParams& params, const uint8_t key[16], const uint8_t nonce[16],
            uint32_t status) {
  HandshakeBlock b = ServerInfoRecord::EncodeRejection(status);
  EncipherInfoRecord(key, nonce, b.data());
  SendAll(link, b.data(), b.size());
  if (params.reject_wait_ms > 0) os::SleepMs(params.reject_wait_ms);
}

}  // namespace

std::vector<uint8_t> MakeServerOpening(bool with_password) {
  ServerInitRecord init;
  RandomBytes(init.nonce.size(), init.nonce.data());
  if (with_password) RandomBytes(init.challenge.size(), init.challenge.data());
  const HandshakeBlock block = init.Encode();
  return std::vector<uint8_t>(block.begin(), block.end());
}

ServerHandshakeResult RunServerHandshake(ByteLink& link, ServerHandshakeEnv& env, const ServerHandshakeParams& params,
                                         GcmContext* send, GcmContext* receive) {
  ServerHandshakeResult r;
  std::string marker_error;
  const std::optional<uint32_t> marker = UsableMarker(params.peer_check, &marker_error);
  if (!marker) {
    r.error = "Authentication err: " + marker_error;
    return r;
  }

  // 1. The key of the selected entry; without one, the candidates to try.
  Secret<16> key;
  std::vector<PairedClient> candidates;
  if (std::optional<PairedClient> selected = env.SelectedClient()) {
    r.client = std::move(*selected);
    r.matched = true;
    if (!DecodePairingKey(r.client.key, key.b)) {
      r.error = "Authentication err: bad pairing key";
      return r;
    }
  } else {
    candidates = env.PairedClients();
    if (candidates.size() > kMaxTrialEntries) candidates.resize(kMaxTrialEntries);
    Secret<16> probe;
    size_t usable = 0;
    for (const PairedClient& c : candidates) usable += DecodePairingKey(c.key, probe.b) ? 1 : 0;
    if (usable == 0) {
      r.error = "Authentication err: bad pairing key";
      return r;
    }
  }

  // 2. Our first record; the password is read once and used for the whole handshake.
  std::string password = env.ServerPassword();
  ServerInitRecord init;
  HandshakeBlock block;
  if (params.sent_opening && params.answer) {
    // Sent and answered before: the proof below is checked against the
    // challenge that went out (none when there was no password then).
    init = ServerInitRecord::Decode(params.sent_opening);
    std::memcpy(block.data(), params.answer, block.size());
  } else {
    RandomBytes(init.nonce.size(), init.nonce.data());
    if (!password.empty()) RandomBytes(init.challenge.size(), init.challenge.data());
    block = init.Encode();
    if (SendAll(link, block.data(), block.size()) != kHandshakeRecordSize) {
      r.error = "Authentication err: fail to send init data";
      os::SecureWipe(password.data(), password.size());
      return r;
    }

    // 3. The client's answer.
    const int got = RecvExact(link, block.data(), block.size(), params.recv_timeout_ms);
    if (got != static_cast<int>(kHandshakeRecordSize)) {
      r.error = "Authentication err: read " + std::to_string(got);
      os::SecureWipe(password.data(), password.size());
      return r;
    }
  }

  // A client no link matched: the entry whose key yields the marker in the
  // first cipher block.
  if (!r.matched) {
    for (const PairedClient& c : candidates) {
      Secret<16> k;
      if (!DecodePairingKey(c.key, k.b)) continue;
      if (FirstWordUnderKey(k.b, init.nonce.data(), block.data()) == *marker) {
        std::memcpy(key.b, k.b, 16);
        r.client = c;
        r.matched = true;
        break;
      }
    }
    if (!r.matched) {
      r.error = "Authentication err: client info corruption received.";
      os::SecureWipe(password.data(), password.size());
      return r;
    }
    env.SelectClient(r.client);
  }

  // 4. The marker proves the key.
  DecipherInfoRecord(key.b, init.nonce.data(), block.data());
  const ClientInfoRecord info = ClientInfoRecord::Decode(block.data());
  WipeBlock(block);
  if (info.marker != *marker) {
    r.error = "Authentication err: client info corruption received.";
    os::SecureWipe(password.data(), password.size());
    return r;
  }

  // 5. The password proof.
  if (!password.empty()) {
    std::array<uint8_t, 16> expected = MakePasswordProof(password, init.challenge.data(), init.nonce.data());
    const bool proof_ok = ConstantTimeEqual(expected.data(), info.proof.data(), expected.size());
    os::SecureWipe(expected.data(), expected.size());
    os::SecureWipe(password.data(), password.size());
    if (!proof_ok) {
      Reject(link, params, key.b, init.nonce.data(), kStatusWrongPassword);
      r.error = "Wrong password from " + r.client.name;
      return r;
    }
  }

  // The device id is outside input: a form a hardware id has, or none.
  r.client_device_id = info.device_id;
  if (!r.client_device_id.empty() && !IsValidDeviceId(r.client_device_id)) {
    r.error = "Authentication err: bad client device id.";
    return r;
  }

  // 6. A pairing bound to another device waits for the user's confirmation.
  // A client without an id does not match a stored id; it has nothing to confirm.
  if (!r.client.hw_id.empty() && r.client_device_id != r.client.hw_id) {
    Reject(link, params, key.b, init.nonce.data(), kStatusConfirmDevice);
    if (!r.client_device_id.empty()) {
      env.AskConfirmClient(std::to_string(r.client.id) + "|" + r.client_device_id);
    }
    r.error = "Connection rejected: " + r.client.name;
    return r;
  }

  // 7. Accepted.
  r.client_flags = info.flags;
  r.cell_remote = (info.flags & kClientFlagCellular) ? 1 : 0;
  r.plain = (info.flags & kClientFlagPlain) != 0;
  r.no_timeout = (info.flags & kClientFlagNoTimeout) != 0;
  if (!r.client_device_id.empty()) env.SaveClientDevice(r.client, r.client_device_id);
  Secret<32> session_key;
  RandomBytes(sizeof session_key.b, session_key.b);
  if (!KeyContexts(send, receive, session_key.b, init.nonce.data())) {
    send->Free();
    receive->Free();
    r.error = "Authentication err: cannot key the session";
    return r;
  }
  const int permission = env.PermissionCode();
  r.addresses = ChooseTunnelSubnet(env.TunFlags(), permission, env.ServerLocalAddress());
  env.OnAccepted(r);
  env.ShowPairedClientCount();

  // 8. Our answer; a failed send shows in the read loop.
  ServerInfoRecord answer;
  answer.status = *marker;
  answer.flags = 0;
  answer.client_address = r.addresses.client;
  answer.server_address = r.addresses.gateway;
  answer.netmask = r.addresses.netmask;
  answer.permission = static_cast<uint8_t>(permission);
  answer.device_id = env.ServerDeviceId().substr(0, 8);
  std::memcpy(answer.session_key.data(), session_key.b, 32);
  block = answer.Encode();
  os::SecureWipe(answer.session_key.data(), answer.session_key.size());
  TunnelAddresses::Set(r.addresses);
  EncipherInfoRecord(key.b, init.nonce.data(), block.data());
  SendAll(link, block.data(), block.size());
  WipeBlock(block);
  return r;
}

}  // namespace zr
