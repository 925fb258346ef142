// WanClientCon: the client's Internet link (see wan_links.h).
//
// Connect runs the cloud exchange (cloud link role 3, CloudConnectInfo out,
// CloudPeerInfo in), then a relay connect or the punching and UDT rendezvous.
// A failed punching asks the cloud service again (NatResult 6/7) a bounded
// number of times; without a punching socket (no address servers) it asks
// for the relay straight away instead of punching.
#include <cstring>

#include "engine/core/format.h"
#include "engine/core/net.h"
#include "engine/core/send_all.h"
#include "engine/core/text.h"
#include "engine/crypto/aes.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/keyed.h"
#include "engine/session/session_prefs.h"
#include "engine/store/prefs.h"
#include "engine/wan/wan_links.h"

namespace zr {

// TAZOP in its prefix form with a tail of at most 5 characters: the relay id
// from the digits at the start of the tail.
bool RelayForcedByDebugToken(uint32_t* relay_id) {
  std::string tail;
  if (!HasDebugToken(nullptr, "TAZOP", &tail) || tail.size() > 5) return false;
  *relay_id = uint32_t(StringToInt(tail));
  return true;
}

// UDT code 2001 gives `lost_text` and any other code its number, so 9999 reads "WAN9999". With a
// relay the UDT code is ignored and the socket error is read here, so no other socket call may
// come between the failure and this one.
std::string WanLinkErrorText(bool relay, int udt_error, const char* lost_text) {
  if (relay) return FormatString("TUN%d", os::LastSocketError());
  if (udt_error == kUdtConnectionLost) return lost_text;
  return FormatString("WAN%d", udt_error);
}

WanClientCon::WanClientCon(SessionHooks hooks) : hooks_(std::move(hooks)) {}
WanClientCon::~WanClientCon() { Close(); }

void WanClientCon::Status(const std::string& text) {
  if (hooks_.ui) hooks_.ui->ShowModeStatus(text);
}

// One round trip with the cloud service over a link opened for it alone; empty on success, else
// the text to show. *s receives this link's secret, which Connect needs afterwards for the relay's
// pair token.
std::string WanClientCon::CloudExchange(CloudConnectInfo* info, CloudPeerInfo* peer, std::array<uint8_t, 16>* s) {
  std::string err = ConnectCloudServer(cloud_, cloud_address_, CloudLinkRole::kConnectingClient, pair_id_,
                                       session_key_.data(), s, [this](const std::string& t) { Status(t); });
  if (!err.empty()) return err;
  os::SocketPtr sock = cloud_.Get();
  if (!sock) return "Terminated";
  os::Ipv4Endpoint local;
  if (sock->GetLocal(&local) == 0) info->local_address = local.addr;
  auto msg = EncodeCloudConnectInfo(*info);
  CbcEncryptWithKey(session_key_.data(), s->data(), msg.data(), msg.size());
  const size_t sent = SendAll(*sock, msg.data(), msg.size());
  if (sent != msg.size()) {
    // The text is made before the close, because closing a socket may overwrite the last socket
    // error.
    const std::string text = FormatString("Fail to send client info to cloud %d", os::LastSocketError());
    CloseSocketField(cloud_);
    return text;
  }
  Status("Getting server data from cloud...");
  uint8_t buf[kCloudPeerInfoSize];
  const int got = RecvAll(*sock, buf, int(sizeof buf), 15);
  if (got != int(sizeof buf)) {
    const std::string text = FormatString("Fail to receive cloud info %d", os::LastSocketError());
    CloseSocketField(cloud_);
    return text;
  }
  CloseSocketField(cloud_);
  CbcDecryptWithKey(session_key_.data(), s->data(), buf, sizeof buf);
  *peer = *ParseCloudPeerInfo(buf, sizeof buf);
  // The service's own text wins over the status number; a status of 3 without text reads "Cloud
  // response error 3".
  if (!peer->error.empty()) return peer->error;
  if (peer->status == 1) return "Relay server needed but not running.";
  if (peer->status != 0) return FormatString("Cloud response error %d", int(peer->status));
  return "";
}

std::string WanClientCon::Connect() {
  closed_ = false;
  pair_id_ = GetPrefInt(keys::pref_cli_selected_pair_id);
  const std::vector<uint8_t> key = DecodeModifiedBase64(GetPrefString(keys::session_cli_session_key_base));
  if (key.size() < 16) return "Invalid session key";
  std::memcpy(session_key_.data(), key.data(), 16);
  cloud_address_ = GetPrefString(keys::session_cli_ice_server_address);
  connection_id_ = uint32_t(GetPrefInt(keys::session_con_id));

  CloudConnectInfo info;
  info.connection_id = connection_id_;
  uint32_t relay_id = 0;
  if (RelayForcedByDebugToken(&relay_id)) {
    info.nat = NatResult::kRelayForced;
    info.relay_id = relay_id;
  } else {
    os::SocketPtr udp;
    std::string reason;
    if (CheckNat(&info, &udp, &reason, [this](const std::string& t) { Status(t); }) < 0) return reason;
    // Stored first, checked second: Close sets closed_ before it empties the fields, so either it
    // finds this socket or the check sees the stop. The other order would leave a gap in which the
    // socket stays open.
    udp_.Set(udp);
    if (closed_) {
      CloseSocketField(udp_);
      return "Connection cancelled";
    }
  }
  const WanSettings cfg = GetWanSettings();
  CloudPeerInfo peer;
  // Ends only by return or break. `info` and the UDP socket live across the rounds, so a repeated
  // request still carries what the one NAT check found, with the NatResult updated after a failed
  // punching.
  for (int exchange = 0;; ++exchange) {
    std::array<uint8_t, 16> s{};
    std::string err = CloudExchange(&info, &peer, &s);
    if (!err.empty()) {
      CloseSocketField(udp_);
      return closed_ ? "Connection cancelled" : err;
    }
    if (peer.relay_id != 0) {
      SetPrefInt(keys::session_tunnel_server_id, int32_t(peer.relay_id));
      CloseSocketField(udp_);
      // Built from the secret of the very exchange that named the relay, since each round opens a
      // new cloud link and fills `s` anew.
      const auto v = MakePairToken(pair_id_, session_key_.data(), s.data());
      uint32_t pub_addr = 0, pub_port = 0;
      std::string reason;
      if (!ConnectRelayServer(relay_, connection_id_, peer.relay_address, peer.relay_port, v, &pub_addr, &pub_port,
                              &reason, [this](const std::string& t) { Status(t); }))
        return closed_ ? "Connection cancelled" : reason;
      SetPrefString(keys::session_final_server_ip, IpToString(peer.public_address));
      SetPrefInt(keys::session_my_connect_ip, int32_t(pub_addr));
      break;
    }
    const bool local = peer.tunnel_kind == kTunnelKindLocal;
    const uint32_t target = local ? peer.local_address : peer.public_address;
    const uint16_t target_port = uint16_t(local ? peer.local_port : peer.public_port);
    uint32_t alt = 0;
    uint16_t alt_port = 0;
    if (!local && (peer.flags & kPeerFlagTryLocal)) {
      alt = peer.local_address;
      alt_port = uint16_t(peer.local_port);
    }
    bool punched = false;
    PunchResult pr;
    if (!udp_.empty()) {
      Status(FormatString("Contacting VPN server %s...", IpToString(target).c_str()));
      punched = PunchUdpHole(udp_, target, target_port, 0, alt, alt_port, 8000, &pr);
      // Tested before `punched`: a stop also ends the punching without success, and taking that
      // for a failure would start another cloud exchange.
      if (udp_.empty() || closed_) return "Connection cancelled";
    } else if (closed_) {
      return "Connection cancelled";
    }
    if (!punched) {
      if (local && (peer.flags & kPeerFlagHotspot)) {
        CloseSocketField(udp_);
        return "Hotspot connection failed";
      }
      // With a limit of 3, rounds 0 and 1 ask again and a failure in round 2 gives up.
      if (exchange + 1 >= cfg.max_cloud_exchanges) {
        CloseSocketField(udp_);
        return "Failed to reach VPN server.";
      }
      // Without a punching socket the first answer's kind is kept (4: no
      // address servers), which tells the cloud service only a relay helps.
      if (!udp_.empty()) info.nat = local ? NatResult::kPunchFailedLocal : NatResult::kPunchFailed;
      Status("Failed to reach VPN server, trying relay...");
      continue;
    }
    // The server answered from its local address, so the path is local after all; the flags are
    // replaced, not added to, and both values go into the preferences below.
    if (!local && pr.from_alternate) {
      peer.tunnel_kind = kTunnelKindLocal;
      peer.flags = kPeerFlagAnsweredLocal;
    }
    Status("Handshaking with VPN server...");
    int udt_error = 0;
    // `udt_` and `closed_` are handed in so that Close on another thread can break off the
    // handshake. On success udp_ comes back empty; on failure it is still ours and is closed
    // below.
    const UdtSocket u = CreateUdtConnection(udp_, pr.address, pr.port, &udt_, &closed_, &udt_error);
    if (u == 0) {
      CloseSocketField(udp_);
      if (closed_) return "Connection cancelled";
      return FormatString("Failed to connect to server. Err=%d.", udt_error);
    }
    SetPrefString(keys::session_final_server_ip, IpToString(pr.address));
    SetPrefInt(keys::session_my_connect_ip, int32_t(pr.own_public_address));
    break;
  }
  SetPrefInt(keys::session_tun_flags, int32_t(peer.tunnel_kind));
  SetPrefInt(keys::session_peer_flags, int32_t(peer.flags));
  SetPrefInt(keys::session_peer_device_type, int32_t(peer.device_type));
  // A stop may have emptied the fields before the last socket was stored, so Close runs once more
  // here to catch it.
  if (closed_) {
    Close();
    return "Connection cancelled";
  }
  return "";
}

bool WanClientCon::IsConnected() { return !udt_.empty() || !relay_.empty(); }

int WanClientCon::Send(const void* data, size_t length) { return WanPathSend(relay_, udt_, data, length); }

int WanClientCon::Recv(void* buffer, size_t capacity) { return RecvWithin(buffer, capacity, -1); }

int WanClientCon::RecvWithin(void* buffer, size_t capacity, int timeout_ms) {
  return WanPathRecv(relay_, udt_, buffer, capacity, timeout_ms);
}

// Call it on the thread whose Send or Recv failed, as UDT keeps its last error per thread, and
// before Close, which empties relay_ and would turn a TUN text into a WAN one.
std::string WanClientCon::ErrorText() {
  return WanLinkErrorText(!relay_.empty(), UdtLastError(), "Server disconnected");
}

// closed_ is set first so that Connect, woken by its socket closing, reads the result as a stop
// and not as a failure.
void WanClientCon::Close() {
  closed_ = true;
  CloseSocketField(cloud_);
  CloseSocketField(udp_);
  CloseSocketField(relay_);
  udt_.Close();
}

}  // namespace zr
