// The two handshake operations that open a tunnel: the client side (run by
// ClientCon::Handshake) and the server side (run by ServerCon::Authenticate).
//
//   server                                   client
//   ServerInitRecord (nonce, challenge)  ->
//                                        <-  ClientInfoRecord (marker, flags,
//                                            device id, password proof)
//   ServerInfoRecord (status, addresses,
//   permission, device id, session key)  ->
//
// Each runs on its session's thread over a ByteLink, with every 128-byte
// receive bounded by a time-out. What a handshake needs from the rest of the
// program (stored values, the page, the pairing list) comes through a small
// environment interface that the session implements, so this code knows
// nothing of the store or the shell. On success both payload contexts of the
// session are keyed (the same session key and nonce base on both sides and in
// both directions, counters at 1) and TunnelAddresses holds the tunnel's
// addresses. Key material is wiped before the functions return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/aes.h"
#include "engine/proto/byte_link.h"
#include "engine/proto/tunnel_addresses.h"

namespace zr {

// Debug tokens of `pref_debug_code` that the client handshake reads.
inline constexpr std::string_view kDebugTokenPlain = "GLOSK";     // plain tunnel
inline constexpr std::string_view kDebugTokenNoTimeout = "VEMA";  // no loss time-out

// ---- Client side ---------------------------------------------------------

class ClientHandshakeEnv;

// The deployment's handshake marker as the session read it (config's
// PeerCheckMarker): the marker, or why there is none (the handshake then
// refuses with that reason).
struct PeerCheck {
  std::optional<uint32_t> marker;
  std::string error = "no deployment values";
};

struct ClientHandshakeParams {
  std::string pairing_key;  // plain (24 characters) or protected under the user's SID (44)
  std::string password;     // the connection password the user typed; may be empty
  std::string device_id;    // this machine's hardware id
  uint32_t recv_timeout_ms = kHandshakeTimeoutMs;
  PeerCheck peer_check;
};

struct ClientHandshakeResult {
  std::string error;  // "" on success, else the user-facing text
  uint32_t client_flags = 0;
  bool plain = false;       // data payloads travel in clear
  bool no_timeout = false;  // the client's own loss time-out is off
  // Session values (session_hardware_id, session_offer_ip, ...).
  std::string server_device_id;
  std::string offer_ip;
  std::string offer_router;
  int offer_permission = 0;
  int cell_remote = 0;
  TunnelAddressSet addresses;
};

class ClientHandshakeEnv {
 public:
  virtual ~ClientHandshakeEnv() = default;
  // A status text for the page (ShowModeStatus).
  virtual void ShowStatus(const std::string& text) = 0;
  // The user SID text, "" when there is none.
  virtual std::string UserSidText() = 0;
  // Whether the debug code `pref_debug_code` holds the token.
  virtual bool HasDebugToken(std::string_view token) = 0;
  // Connects the link: "" or the link's error text.
  virtual std::string ConnectLink() = 0;
  virtual void CloseLink() = 0;
  // The server accepted: the session stores its values here, before the
  // status "VPN Server connected!!" is shown.
  virtual void OnAccepted(const ClientHandshakeResult& result) { (void)result; }
};

// The client side, in the order of ClientCon::Handshake. `send` and `receive`
// are the session's payload contexts; they are keyed only on success.
ClientHandshakeResult RunClientHandshake(ByteLink& link, ClientHandshakeEnv& env, const ClientHandshakeParams& params,
                                         GcmContext* send, GcmContext* receive);

// ---- Server side ---------------------------------------------------------

// A paired client as the server's pairing list holds it. `index` is the
// entry's position in the list when it was read.
struct PairedClient {
  size_t index = 0;
  int32_t id = 0;
  std::string key;  // modified base64 of the 16-byte pairing key
  std::string name;
  std::string hw_id;  // "" when not known yet
};

// Paired entries tried on a client that no link selected an entry for.
inline constexpr size_t kMaxTrialEntries = 10;

struct ServerHandshakeParams {
  uint32_t recv_timeout_ms = kHandshakeTimeoutMs;
  PeerCheck peer_check;
  uint32_t reject_wait_ms = 500;  // pause after a rejection status before the result
  // Set when the caller sent the opening record itself (MakeServerOpening)
  // and has the client's answer (both kHandshakeRecordSize bytes): the
  // handshake goes on from there instead of sending and receiving them.
  const uint8_t* sent_opening = nullptr;
  const uint8_t* answer = nullptr;
};

// The server's opening record (ServerInitRecord): a fresh nonce, and a
// challenge when the server has a password. For a server that waits for
// the answers of several connections at once.
std::vector<uint8_t> MakeServerOpening(bool with_password);

struct ServerHandshakeResult {
  std::string error;     // "" on success, else the text for the server log and page
  bool matched = false;  // `client` is the entry the handshake worked on
  PairedClient client;
  std::string client_device_id;
  uint32_t client_flags = 0;
  bool plain = false;
  bool no_timeout = false;
  int cell_remote = 0;
  TunnelAddressSet addresses;
};

class ServerHandshakeEnv {
 public:
  virtual ~ServerHandshakeEnv() = default;
  // `pref_svr_password`, read once per handshake ("" for none).
  virtual std::string ServerPassword() = 0;
  // The entry the link accepted the client for, if it selected one.
  virtual std::optional<PairedClient> SelectedClient() = 0;
  // The paired clients, newest first (tried when no entry is selected).
  virtual std::vector<PairedClient> PairedClients() = 0;
  // The handshake found the client's entry by its key: select it.
  virtual void SelectClient(const PairedClient& client) = 0;
  // Asks the user to confirm a client's new device ("%d|%s": pair id, device id).
  virtual void AskConfirmClient(const std::string& text) = 0;
  // Records the device id in the entry and saves the pairing list.
  virtual void SaveClientDevice(const PairedClient& client, const std::string& device_id) = 0;
  // Refreshes the page's paired-client count.
  virtual void ShowPairedClientCount() = 0;
  // The current PermissionMode code (1..6).
  virtual int PermissionCode() = 0;
  // `session_tun_flags`.
  virtual int32_t TunFlags() = 0;
  // The server's own local network address (network order).
  virtual uint32_t ServerLocalAddress() = 0;
  // The server's hardware id.
  virtual std::string ServerDeviceId() = 0;
  // The client is accepted: the session stores its values here, before the
  // paired-client count is refreshed and the answer is sent.
  virtual void OnAccepted(const ServerHandshakeResult& result) { (void)result; }
};

// The server side, in the order of ServerCon::Authenticate.
ServerHandshakeResult RunServerHandshake(ByteLink& link, ServerHandshakeEnv& env, const ServerHandshakeParams& params,
                                         GcmContext* send, GcmContext* receive);

// Dotted text of a network-order IPv4 address.
std::string Ipv4ToText(uint32_t address);

}  // namespace zr
