// WanServerCon: the server's Internet link (see wan_links.h).
//
// Init opens the server's long-lived cloud link (role 2). Accept waits on it
// for one connect request: 64-byte messages are read whole however TCP splits
// them; keep-alives (0x1111) refresh the liveness clock (25 s of silence stop
// the server and start the restarter). A request whose pair token matches no
// paired client is logged and the server keeps waiting. For a known client it
// sends its CloudConnectInfo, reads the CloudPeerInfo and sets up the relay
// or the punching and UDT rendezvous; that client's failures answer 0 (the
// server keeps waiting), failures of the cloud link itself -1.
#include <cstring>

#include "engine/core/format.h"
#include "engine/core/net.h"
#include "engine/core/send_all.h"
#include "engine/core/text.h"
#include "engine/crypto/aes.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/keyed.h"
#include "engine/store/pair_list.h"
#include "engine/store/prefs.h"
#include "engine/wan/wan_links.h"
#include "zr/os/clock.h"

namespace zr {

namespace {
constexpr uint64_t kCloudSilenceMs = 25000;
// Recv gives up every 10 s and silence is tested only then: 10 s and 20 s are not beyond 25 s, so
// a silent link is given up at about 30 s.
constexpr uint32_t kCloudWaitTimeoutMs = 10000;
}  // namespace

WanServerCon::WanServerCon(WanServerEnv env, SessionHooks hooks) : env_(std::move(env)), hooks_(std::move(hooks)) {}
WanServerCon::~WanServerCon() { CloseAll(); }

void WanServerCon::ServerStatus(const std::string& text) {
  if (hooks_.ui) hooks_.ui->SetServerStatusText(text, false);
}

// Call it while cloud_ still holds the failed socket; an empty field counts as a stop and starts
// nothing.
void WanServerCon::Restart() {
  // Only for a link that went silent or dropped by itself, never after a stop.
  if (!closed_ && !cloud_.empty() && env_.start_restarter) env_.start_restarter();
}

std::string WanServerCon::Init() {
  closed_ = false;
  {
    std::lock_guard<PairList> g(ServerPairList());
    const auto entries = ServerPairList().Entries();
    pair_id_ = entries.empty() ? 0 : entries.front().id;
  }
  const std::vector<uint8_t> key = DecodeModifiedBase64(env_.session_key_b64 ? env_.session_key_b64() : std::string());
  if (key.size() < 16) return "Invalid session key";
  std::memcpy(session_key_.data(), key.data(), 16);
  const std::string address = env_.link_address ? env_.link_address() : std::string();
  // s_ is filled here once and serves for the whole life of this cloud link: it enters the token
  // comparison in Accept and the encryption of each message sent, so it must change only together
  // with the link.
  std::string err = ConnectCloudServer(cloud_, address, CloudLinkRole::kWaitingServer, pair_id_, session_key_.data(),
                                       &s_, [this](const std::string& t) { ServerStatus(t); });
  if (!err.empty()) return err;
  if (cloud_.empty() || closed_) return "Server shutted down.";
  return "";
}

// Blocks until a known client asks, and then hands its token to SetUpClient, whose result is the
// answer.
int WanServerCon::Accept(std::string* address, std::string* reason) {
  address->clear();
  reason->clear();
  udt_.Close();
  for (;;) {
    os::SocketPtr cloud = cloud_.Get();
    if (!cloud) {
      *reason = "Cloud connection dropped while waiting (0).";
      return kAcceptStop;
    }
    cloud->SetRecvTimeoutMs(kCloudWaitTimeoutMs);
    // Restarted for each message, not for each piece: a keep-alive resets it through the
    // `continue` that starts the outer loop again, while a half-received message does not.
    uint64_t last_life = os::TickCount64();
    uint8_t msg[kCloudMessageSize];
    size_t got = 0;
    while (got < sizeof msg) {
      const int n = cloud->Recv(msg + got, sizeof msg - got);
      if (n > 0) {
        got += size_t(n);
        continue;
      }
      // An orderly close gives n == 0 and sets no socket error, so the text then shows 0.
      const int err = n < 0 ? os::LastSocketError() : 0;
      // An interrupted call is repeated only while the link is in its field; after a stop it falls
      // through to the dropped case, where Restart does nothing.
      if (n < 0 && err == os::kWsaEintr && !cloud_.empty()) continue;
      if (n < 0 && err == os::kWsaEtimedout) {
        if (os::TickCount64() - last_life > kCloudSilenceMs) {
          Restart();
          *reason = "Cloud connection not responsive. Server deactivated.";
          return kAcceptStop;
        }
        continue;
      }
      Restart();
      *reason = FormatString("Cloud connection dropped while waiting (%d).", err);
      return kAcceptStop;
    }
    // The 10 s limit belongs to this wait alone; SetUpClient uses the same socket for its own
    // exchange, and the next pass sets the limit again.
    cloud->SetRecvTimeoutMs(0);
    const auto wait = ParseCloudWaitMessage(msg, sizeof msg);
    if (wait->keep_alive) continue;

    // Find the paired client the token belongs to.
    std::optional<int32_t> client_id;
    {
      // Matching and selecting share one lock, so the entry cannot be removed in between; the
      // block releases it before the slow set-up of the client.
      std::lock_guard<PairList> g(ServerPairList());
      for (const PairEntry& e : ServerPairList().Entries()) {
        if (MakePairToken(e.id, session_key_.data(), s_.data()) == wait->token) {
          client_id = e.id;
          break;
        }
      }
      if (client_id) ServerPairList().Select(*client_id);
    }
    if (!client_id) {
      // A request the cloud service sent for a client we do not know (a
      // stale or forged token) does not end the server: it is noted and the
      // wait goes on.
      if (hooks_.ui) hooks_.ui->WriteServerLog("Invalid client connection detected.");
      continue;
    }
    if (hooks_.ui) {
      hooks_.ui->WriteServerLog("");
      hooks_.ui->WriteServerLog(FormatString("VPN client connecting...[%d]", *client_id));
    }
    if (env_.activate_text) env_.activate_text("VPN client connecting...");
    return SetUpClient(wait->token, address, reason);
  }
}

// Runs one client's set-up up to a working relay or UDT path. Errors on the cloud stream give
// kAcceptStop, because messages have a fixed size and after a partial one the two ends no longer
// agree where the next begins; errors that concern only this client give kAcceptRetry and leave
// cloud_ open.
int WanServerCon::SetUpClient(const std::array<uint8_t, 16>& token, std::string* address, std::string* reason) {
  CloseSocketField(udp_);
  CloudConnectInfo info;
  uint32_t relay_id = 0;
  if (RelayForcedByDebugToken(&relay_id)) {
    info.nat = NatResult::kRelayForced;
    info.relay_id = relay_id;
    info.local_address = GetLocalIp();
  } else {
    os::SocketPtr udp;
    if (CheckNat(&info, &udp, reason, [this](const std::string& t) { ServerStatus(t); }) < 0) return kAcceptStop;
    udp_.Set(udp);
  }
  local_address_ = info.local_address;
  if (env_.set_local_address) env_.set_local_address(info.local_address);
  const uint16_t own_port = uint16_t(info.local_port);

  os::SocketPtr cloud = cloud_.Get();
  if (!cloud) {
    *reason = "Connection cancelled";
    return kAcceptStop;
  }
  auto msg = EncodeCloudConnectInfo(info);
  CbcEncryptWithKey(session_key_.data(), s_.data(), msg.data(), msg.size());
  const size_t sent = SendAll(*cloud, msg.data(), msg.size());
  if (sent != msg.size()) {
    *reason = "Error sending data to cloud server";
    return kAcceptStop;
  }
  ServerStatus("Getting data from cloud server...");
  uint8_t buf[kCloudPeerInfoSize];
  if (RecvAll(*cloud, buf, int(sizeof buf), 15) != int(sizeof buf)) {
    *reason = FormatString("Fail to receive VPN client info. Err=%d", os::LastSocketError());
    return kAcceptStop;
  }
  CbcDecryptWithKey(session_key_.data(), s_.data(), buf, sizeof buf);
  CloudPeerInfo peer = *ParseCloudPeerInfo(buf, sizeof buf);
  // The whole reply has been read by now, so the stream is intact and a refusal ends only this
  // client's attempt.
  if (peer.status == 1) {
    *reason = "Relay server needed but not running.";
    return kAcceptRetry;
  }
  if (peer.status != 0) {
    *reason = "Client connection error";
    return kAcceptRetry;
  }
  connection_id_ = peer.connection_id;
  SetPrefString(keys::pref_last_pairid,
                FormatString("%d-%s", pair_id_, XorHexTail(uint32_t(pair_id_), peer.connection_id).c_str()));
  uint32_t my_ip = 0;
  if (peer.relay_id != 0) {
    CloseSocketField(udp_);
    uint32_t pub_port = 0;
    if (!ConnectRelayServer(relay_, peer.connection_id, peer.relay_address, peer.relay_port, token, &my_ip, &pub_port,
                            reason, [this](const std::string& t) { ServerStatus(t); }))
      return closed_ ? kAcceptStop : kAcceptRetry;
    SetPrefInt(keys::session_tunnel_server_id, int32_t(peer.relay_id));
    *address = IpToString(peer.public_address);
  } else {
    ServerStatus("Contacting VPN client...");
    const bool local = peer.tunnel_kind == kTunnelKindLocal;
    const uint32_t target = local ? peer.local_address : peer.public_address;
    const uint16_t target_port = uint16_t(local ? peer.local_port : peer.public_port);
    if (local && (peer.flags & kPeerFlagHotspot)) {
      // The NAT check's socket holds own_port, so it must be closed before a new one can take the
      // port on all local addresses. The new socket goes into the field before Bind so that a stop
      // can reach it.
      CloseSocketField(udp_);
      os::SocketPtr hs = os::Socket::Open(os::SocketKind::kUdp);
      if (hs) {
        udp_.Set(hs);
        hs->SetReuseAddr(true);
      }
      if (!hs || hs->Bind(MakeEndpoint(0, own_port)) != 0) {
        *reason = FormatString("Failed to bind Hotspot err=%d", os::LastSocketError());
        CloseSocketField(udp_);
        return kAcceptRetry;
      }
    }
    if (udp_.empty()) {
      if (closed_) {
        *reason = "Connection cancelled";
        return kAcceptStop;
      }
      // No punching socket (no address servers): nothing to punch with.
      *reason = "Failed to reach VPN client, try again.";
      return kAcceptRetry;
    }
    PunchResult pr;
    const bool punched = PunchUdpHole(udp_, target, target_port, 0, 0, 0, 6000, &pr);
    // A stop makes the punching fail as well, so it is ruled out before the failure is blamed on
    // the client.
    if (udp_.empty() || closed_) {
      *reason = "Connection cancelled";
      return kAcceptStop;
    }
    if (!punched) {
      CloseSocketField(udp_);
      *reason = "Failed to reach VPN client, try again.";
      return kAcceptRetry;
    }
    ServerStatus("Handshaking with VPN client...");
    int udt_error = 0;
    const UdtSocket u = CreateUdtConnection(udp_, pr.address, pr.port, &udt_, &closed_, &udt_error);
    if (u == 0) {
      CloseSocketField(udp_);
      if (closed_) {
        *reason = "Connection cancelled";
        return kAcceptStop;
      }
      *reason = FormatString("Failed to connect to client. Err=%d.", udt_error);
      return kAcceptRetry;
    }
    *address = IpToString(pr.address);
    my_ip = pr.own_public_address;
    // The punching went to a public address, yet it reports for this side the very address the
    // server has locally: no address translation shows on the way, which is taken as both being on
    // the same network.
    if (!local && pr.own_public_address == info.local_address) {
      peer.tunnel_kind = kTunnelKindLocal;
      peer.flags = kPeerFlagAnsweredLocal;
      CloudSessionReport r;
      r.kind = kReportSameNetwork;
      SendReport(r);
    }
  }
  // Written last, after the kind and flags may have been changed to local; AfterSession reads the
  // first one back for its report.
  SetPrefInt(keys::session_tun_flags, int32_t(peer.tunnel_kind));
  SetPrefInt(keys::session_peer_flags, int32_t(peer.flags));
  SetPrefInt(keys::session_peer_device_type, int32_t(peer.device_type));
  SetPrefInt(keys::session_my_connect_ip, int32_t(my_ip));
  client_start_tick_ = os::TickCount64();
  // The id travels in connection_id(); the status only says "connected".
  return (peer.connection_id >= 1 && peer.connection_id <= 0x7FFFFFFFu) ? int(peer.connection_id) : 1;
}

// False when the link is gone or took only part of the message.
bool WanServerCon::SendReport(const CloudSessionReport& report) {
  os::SocketPtr cloud = cloud_.Get();
  if (!cloud) return false;
  auto msg = EncodeCloudSessionReport(report);
  CbcEncryptWithKey(session_key_.data(), s_.data(), msg.data(), msg.size());
  const size_t sent = SendAll(*cloud, msg.data(), msg.size());
  return sent == msg.size();
}

// True when the report went out whole, so the cloud link can serve the next Accept. False without
// a restart means a stopped link or no current server; a failed send also calls Restart.
bool WanServerCon::AfterSession(const std::string& text) {
  if (cloud_.empty()) return false;
  CloudSessionReport r;
  if (!text.empty()) {
    r.kind = kReportRejected;
    // Texts are cut to 27 characters; one of 40 loses its last 13.
    r.text = text.substr(0, 27);
  } else {
    WanServerEnv::Stats st;
    if (env_.session_stats) {
      if (!env_.session_stats(&st)) return false;
    } else {
      st.seconds = uint32_t((os::TickCount64() - client_start_tick_) / 1000);
    }
    r.kind = kReportStatistics;
    r.seconds = st.seconds;
    r.bytes_from_client = st.bytes_from_client;
    r.bytes_to_client = st.bytes_to_client;
    r.tun_flags = uint32_t(GetPrefInt(keys::session_tun_flags));
  }
  if (SendReport(r)) return true;
  Restart();
  return false;
}

int WanServerCon::Send(const void* data, size_t length) { return WanPathSend(relay_, udt_, data, length); }

int WanServerCon::Recv(void* buffer, size_t capacity) { return RecvWithin(buffer, capacity, -1); }

int WanServerCon::RecvWithin(void* buffer, size_t capacity, int timeout_ms) {
  return WanPathRecv(relay_, udt_, buffer, capacity, timeout_ms);
}

// Ask before CloseClient: once relay_ is empty, a relay failure would be reported as a UDT one.
std::string WanServerCon::ErrorText() {
  return WanLinkErrorText(!relay_.empty(), UdtLastError(), "Client disconnected");
}

// Ends one client's path only: cloud_ and closed_ stay as they are, so Accept can wait for the
// next client.
void WanServerCon::CloseClient() {
  CloseSocketField(relay_);
  udt_.Close();
}

void WanServerCon::CloseAll() {
  // Set before the sockets go, so that a thread woken by the closing sees the stop and Restart
  // starts nothing.
  closed_ = true;
  CloseClient();
  CloseSocketField(udp_);
  CloseSocketField(cloud_);
}

}  // namespace zr
