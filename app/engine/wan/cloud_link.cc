// The cloud link, relay link, NAT check and hole punching (see cloud_link.h).
//
// Sockets: the TCP link sockets live in the caller's SocketField from the
// moment they are opened; a failure empties the field and shuts the socket
// down (CloseSocketField), so nothing is left open and a concurrent stop never
// meets a half-closed descriptor. The punching socket is shared by the
// caller's receive and the probe threads; each probe thread holds its own
// reference, and Stop() takes it away and wakes the thread's wait.
#include "engine/wan/cloud_link.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include "engine/config/builtin_key.h"
#include "engine/config/deployment.h"
#include "engine/core/format.h"
#include "engine/core/net.h"
#include "engine/core/random.h"
#include "engine/core/send_all.h"
#include "engine/core/text.h"
#include "engine/crypto/aes.h"
#include "engine/crypto/keyed.h"
#include "engine/session/session_prefs.h"
#include "engine/store/prefs.h"
#include "zr/os/clock.h"
#include "zr/wire.h"

namespace zr {

namespace {

// Guards g_settings and g_settings_set together. The mutex is not recursive and GetWanSettings
// holds it while calling GetDeployment, so nothing reached from there may ask for the WAN settings
// again.
std::mutex g_settings_lock;
WanSettings g_settings;
bool g_settings_set = false;

void Show(const StatusFn& status, const std::string& text) {
  if (status) status(text);
}

uint32_t Marker() {
  auto d = GetDeployment();
  return d ? d->peer_check_marker : 0;
}

// Without a deployment the name is empty. BuildLinkHello then returns no bytes, so
// ExchangeLinkHello fails before anything is sent.
std::string HostName() {
  auto d = GetDeployment();
  return d ? d->link_host_name : std::string();
}

// This comparison is how a stop from another thread is noticed: an emptied field, or one that by
// now holds another socket, no longer matches the socket this step opened.
bool StillHolds(const os::SocketField& field, const os::SocketPtr& s) { return field.Get() == s; }

}  // namespace

// Returns a copy taken under the lock, so a caller works with one consistent set even if the
// settings change meanwhile. Until SetWanSettings runs, the three ports are refreshed from the
// deployment on each call; without a deployment they keep their previous or default values.
WanSettings GetWanSettings() {
  std::lock_guard<std::mutex> g(g_settings_lock);
  // The service's ports come from the deployment values until someone sets
  // the settings as a whole.
  if (!g_settings_set) {
    if (std::optional<Deployment> d = GetDeployment()) {
      g_settings.cloud_link_port = d->cloud_link_port;
      g_settings.address_server_port = d->address_server_port;
      g_settings.probe_port = d->restart_probe_port;
    }
  }
  return g_settings;
}
// Replaces the ports as well and ends the refresh from the deployment for good. To change a single
// field, start from GetWanSettings and pass the edited copy.
void SetWanSettings(const WanSettings& settings) {
  std::lock_guard<std::mutex> g(g_settings_lock);
  g_settings = settings;
  g_settings_set = true;
}

// Writes the port's high byte first, whatever the host's byte order: 443 is 0x01BB and is stored
// as the bytes 01 BB. EndpointPort reverses it, as 0x01 << 8 | 0xBB gives 443 again.
os::Ipv4Endpoint MakeEndpoint(uint32_t address, uint16_t port_host) {
  os::Ipv4Endpoint e;
  e.addr = address;
  const uint8_t p[2] = {uint8_t(port_host >> 8), uint8_t(port_host)};
  std::memcpy(&e.port, p, 2);
  return e;
}
uint16_t EndpointPort(const os::Ipv4Endpoint& e) {
  uint8_t p[2];
  std::memcpy(p, &e.port, 2);
  return uint16_t(p[0] << 8 | p[1]);
}

bool ExchangeLinkHello(os::Socket& socket, const std::array<uint8_t, 16>& v, std::array<uint8_t, 16>* s,
                       std::string* reason) {
  uint8_t key[16];
  if (!MakeBuiltinKey(key)) {
    *reason = "Write header err=0.";
    return false;
  }
  LinkHelloFields f;
  f.unix_time = uint32_t(std::time(nullptr));
  RandomBytes(f.random.size(), f.random.data());
  f.r = RandomBlock16();
  // V is copied in as plain text and encrypted in place on the next line, with the random r as the
  // chaining start. r travels unencrypted in the hello, so the other side can undo it.
  f.encrypted_v = v;
  CbcEncryptWithKey(key, f.r.data(), f.encrypted_v.data(), 16);
  f.host_name = HostName();
  const std::vector<uint8_t> hello = BuildLinkHello(f);
  // An empty hello (host name missing or too long) is tested first, so nothing is sent for it. A
  // partial send counts as a failure too.
  if (hello.empty() || SendAll(socket, hello.data(), hello.size()) != hello.size()) {
    *reason = FormatString("Write header err=%d.", os::LastSocketError());
    std::memset(key, 0, sizeof key);
    return false;
  }
  uint8_t reply[kLinkHelloReplySize];
  const int got = RecvAll(socket, reply, int(sizeof reply), 10);
  // A receive error is passed as length 0, which the parser refuses just like a reply that is too
  // short.
  auto secret = ParseLinkHelloReply(reply, got > 0 ? size_t(got) : 0);
  if (!secret) {
    *reason = FormatString("Read header err=%d", os::LastSocketError());
    std::memset(key, 0, sizeof key);
    return false;
  }
  // S is decrypted with the r of this hello, so a reply can only be read together with the
  // exchange that asked for it.
  CbcDecryptWithKey(key, f.r.data(), secret->data(), 16);
  std::memset(key, 0, sizeof key);
  *s = *secret;
  return true;
}

std::string ConnectCloudServer(os::SocketField& field, const std::string& address_text, CloudLinkRole role,
                               int32_t pair_id, const uint8_t session_key[16], std::array<uint8_t, 16>* s,
                               const StatusFn& status) {
  const WanSettings cfg = GetWanSettings();
  os::SocketPtr sock = os::Socket::Open(os::SocketKind::kTcp);
  if (!sock) return FormatString("Fail to connect cloud server. Err=%d", os::LastSocketError());
  // The socket goes into the field before the first blocking step; otherwise a stop during the
  // connect would have nothing to close.
  field.Set(sock);
  Show(status, "Connecting to cloud server...");
  uint32_t addr = 0;
  if (!os::ParseIpv4Address(address_text, &addr)) {
    CloseSocketField(field);
    return FormatString("Fail to connect cloud server. Err=%d", os::kWsaEinval);
  }
  const int rc = ConnectWithTimeout(*sock, MakeEndpoint(addr, cfg.cloud_link_port), 5000);
  if (rc != 0) {
    // Ownership is checked before the field is touched: after a stop the field may be empty or
    // hold a newer socket, which must not be cancelled here. The stop also decides the text, since
    // the connect error is then just its consequence.
    const bool cancelled = !StillHolds(field, sock);
    if (!cancelled) field.Cancel();
    if (cancelled) return "Terminated";
    if (rc == 110) return "Cloud connection timeout. Try again later.";
    return FormatString("Fail to connect cloud server. Err=%d", rc);
  }
  if (!StillHolds(field, sock)) return "Terminated";
  Show(status, "Handshaking with cloud server...");
  std::string reason;
  if (!ExchangeLinkHello(*sock, MakeCloudLinkValue(Marker(), role, pair_id), s, &reason)) {
    const bool cancelled = !StillHolds(field, sock);
    if (!cancelled) field.Cancel();
    return cancelled ? "Terminated" : "Cloud handshake failed. " + reason;
  }
  if (!StillHolds(field, sock)) return "Terminated";
  std::array<uint8_t, 48> body{};
  // The token depends on S, so it can be made only after the hello exchange. It fills bytes 0 to
  // 15 of the 48-byte body, and random bytes fill the remaining 32.
  const auto token = MakePairToken(pair_id, session_key, s->data());
  std::memcpy(body.data(), token.data(), 16);
  RandomBytes(32, body.data() + 16);
  const auto finish = BuildLinkFinish(body);
  if (SendAll(*sock, finish.data(), finish.size()) != finish.size()) {
    // The text is built before Cancel runs, because closing the socket could change the last
    // socket error.
    const std::string text = FormatString("Fail to send data to cloud server. Err=%d", os::LastSocketError());
    const bool cancelled = !StillHolds(field, sock);
    if (!cancelled) field.Cancel();
    return cancelled ? "Terminated" : text;
  }
  if (!StillHolds(field, sock)) return "Terminated";
  Show(status, "Cloud connection ready...");
  return "";
}

bool ConnectRelayServer(os::SocketField& field, uint32_t expected_connection_id, uint32_t relay_address,
                        uint32_t relay_port, const std::array<uint8_t, 16>& v, uint32_t* public_address,
                        uint32_t* public_port, std::string* reason, const StatusFn& status) {
  const WanSettings cfg = GetWanSettings();
  Show(status, "Connecting to relay server...");
  os::SocketPtr sock = os::Socket::Open(os::SocketKind::kTcp);
  if (!sock) {
    *reason = FormatString("Failed to connect relay server. Err=%d.", os::LastSocketError());
    return false;
  }
  field.Set(sock);
  // Common exit for failures once the socket is in the field. The text is an argument, so any
  // LastSocketError in it is read before Cancel, and a field that no longer holds this socket is
  // left alone.
  auto fail = [&](std::string text) {
    if (StillHolds(field, sock)) field.Cancel();
    *reason = std::move(text);
    return false;
  };
  const int rc =
      ConnectWithTimeout(*sock, MakeEndpoint(relay_address, uint16_t(relay_port)), cfg.relay_connect_timeout_ms);
  // Tested before rc, so that a stop is reported as a cancellation and not as the connect error it
  // caused.
  if (!StillHolds(field, sock)) return fail("Connection cancelled");
  if (rc != 0) return fail(FormatString("Failed to connect relay server. Err=%d.", rc));
  sock->SetNoDelay(true);  // the tunnel's records go out as they are sent (no Nagle wait)
  Show(status, "Handshaking with relay server...");
  std::array<uint8_t, 16> s{};
  std::string why;
  if (!ExchangeLinkHello(*sock, v, &s, &why)) return fail("Relay handshake failed. " + why);
  const RelaySecret rs = ParseRelaySecret(s);
  // The relay names the connection it has joined this link to. Another id means the link would
  // reach the wrong session, so it is dropped before the finish message is sent.
  if (rs.connection_id != expected_connection_id)
    return fail(FormatString("Relay connection failed. Err=%d.", os::LastSocketError()));
  *public_address = rs.public_address;
  *public_port = rs.public_port;
  std::array<uint8_t, 48> body{};
  // Unlike the cloud link's finish, which starts with the pair token, the whole body is random
  // here.
  RandomBytes(body.size(), body.data());
  const auto finish = BuildLinkFinish(body);
  if (SendAll(*sock, finish.data(), finish.size()) != finish.size())
    return fail(FormatString("Fail to send data to relay server. Err=%d", os::LastSocketError()));
  if (!StillHolds(field, sock)) return fail("Connection cancelled");
  Show(status, "Relay connection ready");
  return true;
}

// Sends one encrypted query and resends the same bytes, sequence number included, about once a
// second for up to 5 seconds. The reply buffer is written only on success. The receive time-out is
// put back to 0 at the end because the socket goes on to be used for punching.
bool QueryAddressServer(os::Socket& socket, uint32_t server_address, uint8_t reply[64]) {
  const WanSettings cfg = GetWanSettings();
  const uint32_t marker = Marker();
  uint8_t key[16];
  if (!MakeBuiltinKey(key)) return false;
  auto request = BuildAddressQuery(marker, uint32_t(NextPrefSequence(keys::pref_ping_seq)));
  CbcEncryptWithKey(key, key, request.data(), request.size());
  const os::Ipv4Endpoint server = MakeEndpoint(server_address, cfg.address_server_port);
  socket.SetRecvTimeoutMs(1000);
  const uint64_t start = os::TickCount64();
  bool ok = false;
  for (;;) {
    if (os::TickCount64() - start >= 5000) break;
    if (socket.SendTo(request.data(), request.size(), server) != int(request.size())) break;
    // One byte more than a valid reply, so an oversized datagram cannot be cut down to 64 bytes
    // and pass the size check below.
    uint8_t buf[kAddressQuerySize + 1];
    os::Ipv4Endpoint from;
    // Replies from anyone but the server asked are skipped (a late reply of
    // the other server, a stray probe), until the next resend.
    int n = -1;
    for (;;) {
      n = socket.RecvFrom(buf, sizeof buf, &from);
      if (n < 0) break;
      if (from.addr == server.addr && from.port == server.port) break;
      // Stray datagrams restart the receive without reaching the outer check, so a steady stream
      // of them would hold the loop past the 5 seconds. The value -2 tells this end apart from a
      // receive error.
      if (os::TickCount64() - start >= 5000) {
        n = -2;
        break;
      }
    }
    if (n == -2) break;
    if (n < 0) {
      const int err = os::LastSocketError();
      // These errors lead to a resend while time is left. A connection reset can show up on a UDP
      // socket when an earlier datagram was refused by its destination, so it says nothing final
      // about this query.
      if (err == os::kWsaEtimedout || err == os::kWsaEintr || err == os::kWsaEwouldblock || err == os::kWsaEconnreset)
        continue;
      break;
    }
    if (n != int(kAddressQuerySize)) break;
    CbcDecryptWithKey(key, key, buf, kAddressQuerySize);
    if (ParseAddressReply(buf, kAddressQuerySize, marker)) {
      std::memcpy(reply, buf, kAddressQuerySize);
      ok = true;
    }
    break;
  }
  std::memset(key, 0, sizeof key);
  socket.SetRecvTimeoutMs(0);
  return ok;
}

// Asks both address servers from one socket and compares what they saw. The same socket must serve
// both queries and the later punching, since the NAT mapping belongs to its local port. A failed
// query still returns 1 with the socket, and info->nat tells the caller how far the check came.
int CheckNat(CloudConnectInfo* info, os::SocketPtr* udp, std::string* reason, const StatusFn& status) {
  const WanSettings cfg = GetWanSettings();
  udp->reset();
  uint32_t ping1 = 0, ping2 = 0;
  const bool have1 = os::ParseIpv4Address(GetPrefString(keys::session_ping1), &ping1);
  const bool have2 = os::ParseIpv4Address(GetPrefString(keys::session_ping2), &ping2);
  if (!have1 || !have2) {
    info->nat = NatResult::kNoAddressServers;
    return 0;
  }
  Show(status, "Checking local address...");
  os::SocketPtr sock;
  uint32_t local = 0;
  uint16_t port = 0;
  std::string bind_error;
  for (int attempt = 0; attempt < std::max(1, cfg.bind_attempts); ++attempt) {
    sock = os::Socket::Open(os::SocketKind::kUdp);
    if (!sock) {
      *reason = FormatString("Client fail to bind err=%d", os::LastSocketError());
      return -1;
    }
    sock->SetReuseAddr(true);
    // Large socket buffers: UDT runs on this socket after the punching.
    sock->SetSendBufferSize(32768);
    sock->SetRecvBufferSize(2097152);
    // Set again for each attempt, because BindRandomPort takes the address by pointer and may have
    // changed it in the one before.
    local = cfg.bind_address;
    bind_error = BindRandomPort(*sock, &local, &port);
    if (bind_error.empty()) break;
    // Read before the socket is released, since closing it could replace the error.
    const int err = os::LastSocketError();
    sock.reset();
    // Only a taken port is worth another random port.
    if (err != os::kWsaEaddrinuse && err != os::kWsaEacces) break;
  }
  if (!bind_error.empty()) {
    *reason = bind_error;
    return -1;
  }
  info->local_address = local;
  info->local_port = port;
  uint8_t r1[64], r2[64];
  if (!QueryAddressServer(*sock, ping1, r1)) {
    info->nat = NatResult::kQueryFailed;
    *udp = sock;
    return 1;
  }
  Show(status, "Verifying NAT...");
  if (!QueryAddressServer(*sock, ping2, r2)) {
    info->nat = NatResult::kQueryFailed;
    *udp = sock;
    return 1;
  }
  // Address and port as each server saw them, at the offsets ParseAddressReply uses.
  // QueryAddressServer has already checked both replies.
  const uint32_t a1 = wire::LoadNet32(r1 + 16), a2 = wire::LoadNet32(r2 + 16);
  const uint32_t p1 = wire::LoadLe32(r1 + 20), p2 = wire::LoadLe32(r2 + 20);
  // If both servers saw the same address but ports 40001 and 40002, the NAT picks a port per
  // destination and the result is kSymmetricPort. Only when both agree is the mapping reusable for
  // a peer, so only then are the public fields filled.
  if (a1 != a2) {
    info->nat = NatResult::kSymmetricAddress;
  } else if (p1 != p2) {
    info->nat = NatResult::kSymmetricPort;
  } else {
    info->nat = NatResult::kOpen;
    info->public_address = a1;
    info->public_port = p1;
  }
  *udp = sock;
  return 1;
}

// The field is emptied before the wake-up, so the woken thread finds no socket and ends instead of
// sending another probe. This does not wait for the thread to finish.
void SendUdpThread::Stop() {
  socket_.Take();
  wake_.Release();
}

void SendUdpThread::Run() {
  os::SocketPtr s = socket_.Get();
  if (!s) return;
  uint32_t to = address_;
  if (address_ == kBroadcastAddress) {
    s->SetBroadcast(true);
    to = kBroadcastAddress;
  }
  // The reference is dropped here and again before each wait, so a sleeping probe thread does not
  // keep a socket alive that Stop has taken away.
  s.reset();
  // The last number is included, as ParseHolePunchProbe accepts it too. A failed or short send
  // ends the thread early.
  for (uint32_t i = 0; i <= uint32_t(kMaxProbeNumber); ++i) {
    s = socket_.Get();
    if (!s) return;
    const auto probe = BuildProbe(i, address_, port_, token_);
    if (s->SendTo(probe.data(), probe.size(), MakeEndpoint(to, uint16_t(port_))) != int(probe.size())) return;
    sent_.fetch_add(1);
    s.reset();
    if (socket_.empty()) return;
    if (i < uint32_t(kMaxProbeNumber)) wake_.Wait(1000);
  }
}

// Each side probes until it hears the other, answers with replies, and finishes once it has
// received a reply itself, which proves that both directions work. The caller keeps the socket in
// the field; emptying the field makes this function give up.
bool PunchUdpHole(os::SocketField& udp, uint32_t target_address, uint16_t target_port, uint32_t token,
                  uint32_t alternate_address, uint16_t alternate_port, int timeout_ms, PunchResult* result) {
  os::SocketPtr s = udp.Get();
  if (!s) return false;
  std::shared_ptr<SendUdpThread> alt, main;
  // Must run before any return after a thread was started, or the probes would go on after the
  // punching has ended. It only signals the threads.
  auto stop_probes = [&] {
    if (alt) alt->Stop();
    if (main) main->Stop();
  };
  // With target 0 nothing is probed: this side just listens and answers whoever sends first.
  if (target_address != 0) {
    if (alternate_address != 0) {
      alt = std::make_shared<SendUdpThread>(s, alternate_address, alternate_port, token);
      CThread::Start(alt);
      // Gives the alternate address one second ahead of the main target. The field is checked
      // afterwards because a stop may have come during the sleep.
      os::SleepMs(1000);
      if (!udp.Get()) {
        stop_probes();
        return false;
      }
    }
    main = std::make_shared<SendUdpThread>(s, target_address, target_port, token);
    CThread::Start(main);
  }
  const bool any_sender = target_address == kBroadcastAddress || target_address == 0;
  // Only the address is compared. The peer's NAT may send from another port than the one
  // announced, and such a datagram must still count.
  auto from_peer = [&](const os::Ipv4Endpoint& from) {
    return any_sender || from.addr == target_address || (alternate_address != 0 && from.addr == alternate_address);
  };
  // One deadline for both waits below, set after the alternate's head start. A negative time-out
  // counts as 0 and fails at once.
  const uint64_t deadline = os::TickCount64() + uint64_t(timeout_ms > 0 ? timeout_ms : 0);
  // Receives the next datagram of the peer with the expected shape; false on
  // the time-out, a cancel or a receive error.
  auto next = [&](HolePunchProbe* p, os::Ipv4Endpoint* from) {
    for (;;) {
      if (!udp.Get()) return false;
      const uint64_t now = os::TickCount64();
      if (now >= deadline) return false;
      // Shrinks to the time left on every pass, so skipped datagrams cannot prolong the wait.
      s->SetRecvTimeoutMs(uint32_t(std::max<uint64_t>(1, deadline - now)));
      uint8_t buf[kHolePunchProbeSize + 1];
      const int n = s->RecvFrom(buf, sizeof buf, from);
      if (n < 0) {
        const int err = os::LastSocketError();
        if (err == os::kWsaEconnreset || err == os::kWsaEintr) continue;
        return false;
      }
      if (!from_peer(*from)) continue;
      auto parsed = ParseHolePunchProbe(buf, size_t(n));
      if (!parsed) continue;
      *p = *parsed;
      return true;
    }
  };
  HolePunchProbe first;
  os::Ipv4Endpoint from;
  const bool got = next(&first, &from);
  // One datagram from the peer shows that its packets arrive here, so further probes are not
  // needed; the replies below take over.
  stop_probes();
  if (!got) {
    s->SetRecvTimeoutMs(0);
    return false;
  }
  // Taken from where the datagram really came from, not from the target asked for, so later
  // traffic uses the port the peer's NAT has opened.
  result->address = from.addr;
  result->port = EndpointPort(from);
  result->token = first.token;
  result->own_public_address = first.address;
  result->own_public_port = first.port;
  // False when target and alternate are the same address, as the source cannot tell them apart
  // then.
  result->from_alternate = alternate_address != 0 && from.addr == alternate_address && from.addr != target_address;
  // Returns the sender's own address and port as seen here, which is how the peer learns its
  // public endpoint.
  const auto reply = BuildProbeReply(from.addr, from.port);
  // The peer may have stopped probing already (it got one of ours first) and
  // then waits for this reply alone: one lost datagram would strand it until
  // its time-out. A few copies make that unlikely; a peer takes the first
  // and the library's rendezvous ignores the rest.
  for (int copy = 0; copy < kProbeReplyCopies; ++copy) s->SendTo(reply.data(), reply.size(), from);
  HolePunchProbe p = first;
  // Skipped when the first datagram was already a reply. A probe alone shows just the incoming
  // direction, so the loop waits for a reply.
  while (!p.reply) {
    os::Ipv4Endpoint f2;
    if (!next(&p, &f2)) {
      s->SetRecvTimeoutMs(0);
      return false;
    }
    // A further probe of the peer (its earlier ones still arriving) gets
    // another reply, so the peer's side can finish too.
    if (!p.reply && f2.addr == from.addr && f2.port == from.port) s->SendTo(reply.data(), reply.size(), f2);
  }
  result->own_public_address = p.address;
  result->own_public_port = p.port;
  s->SetRecvTimeoutMs(0);
  return true;
}

}  // namespace zr
