// LanServerCon: listener set-up, accept, client I/O and the closes (see the
// header for threads and the accept rules).
#include "engine/link/lan_server_con.h"

#include "engine/core/net.h"
#include "engine/core/text.h"
#include "engine/store/prefs.h"
#include "zr/os/clock.h"

namespace zr {

namespace {
uint16_t ToNet16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
}  // namespace

bool IsTransientAcceptError(int e) {
  switch (e) {
    case os::kWsaEconnreset:
    case os::kWsaEconnaborted:
    case os::kWsaEintr:
    case os::kWsaEwouldblock:
    case os::kWsaEtimedout:
    case os::kWsaEmfile:
    case os::kWsaEnobufs:
    case os::kWsaEnetdown:
    case os::kWsaEnetunreach:
    case os::kWsaEhostunreach:
      return true;
    default:
      return false;
  }
}

LanServerCon::LanServerCon(LanPorts ports, Predicate server_current)
    : ports_(ports), server_current_(std::move(server_current)) {}

LanServerCon::~LanServerCon() { CloseAll(); }

std::string LanServerCon::Init() {
  os::NetInit();
  os::SocketPtr s = os::Socket::Open(os::SocketKind::kTcp);
  if (!s) return FormatString("Binding Fail for VPN Server, err=%d", os::LastSocketError());
  listen_.Set(s);
  if (closed_.load(std::memory_order_acquire)) listen_.Cancel();
  // No linger structure is set: closing never lingers, which is the default.
  s->SetReuseAddr(true);
  os::Ipv4Endpoint local;
  local.addr = ports_.bind_address;
  local.port = ToNet16(ports_.tunnel_port);
  if (s->Bind(local) != 0) return FormatString("Binding Fail for VPN Server, err=%d", os::LastSocketError());
  if (s->Listen(5) != 0) return FormatString("Http Server listen fail, err=%d", os::LastSocketError());
  if (GetPrefInt(keys::feature_auto_lan) == 1) {
    CThread::Start(std::make_shared<ListenerThread>(beacon_, ports_.beacon_port, ports_.bind_address, server_current_));
  }
  return "";
}

int LanServerCon::Accept(std::string* address, std::string* reason) {
  address->clear();
  reason->clear();
  os::SocketPtr l = listen_.Get();
  if (!l) {
    *reason = "TCP server gone";
    return kAcceptStop;
  }
  os::Ipv4Endpoint peer;
  os::SocketPtr c = l->Accept(&peer);
  const bool gone = (server_current_ && !server_current_()) || listen_.empty();
  if (!c) {
    const int err = os::LastSocketError();
    if (gone) {
      *reason = "TCP server gone";
      return kAcceptStop;
    }
    *reason = FormatString("TCP accept error:%d", err);
    if (!IsTransientAcceptError(err)) return kAcceptStop;
    // Out of descriptors or buffers: give the system a moment.
    if (err == os::kWsaEmfile || err == os::kWsaEnobufs) os::SleepMs(100);
    return kAcceptRetry;
  }
  c->SetNoDelay(true);  // records go out as they are sent (no Nagle wait)
  client_.Set(c);
  if (gone || (server_current_ && !server_current_()) || listen_.empty()) {
    *reason = "TCP server gone";
    return kAcceptStop;
  }
  *address = os::FormatIpv4(peer.addr);
  return 1;
}

int LanServerCon::Send(const void* data, size_t length) {
  os::SocketPtr s = client_.Get();
  if (!s) {
    os::SetLastSocketError(os::kWsaEnotconn);
    return -1;
  }
  return s->Send(data, length);
}

int LanServerCon::Recv(void* buffer, size_t capacity) {
  os::SocketPtr s = client_.Get();
  if (!s) {
    os::SetLastSocketError(os::kWsaEnotconn);
    return -1;
  }
  return s->Recv(buffer, capacity);
}

int LanServerCon::RecvWithin(void* buffer, size_t capacity, int timeout_ms) {
  os::SocketPtr s = client_.Get();
  if (!s) {
    os::SetLastSocketError(os::kWsaEnotconn);
    return -1;
  }
  const int ready = s->Wait(os::kReadable, timeout_ms);
  if (ready < 0) return -1;
  if (ready == 0) {
    os::SetLastSocketError(os::kWsaEtimedout);
    return -1;
  }
  return s->Recv(buffer, capacity);
}

std::string LanServerCon::ErrorText() { return FormatString("LAN%d", os::LastSocketError()); }

void LanServerCon::CloseClient() { CloseSocketField(client_); }

void LanServerCon::CloseAll() {
  closed_.store(true, std::memory_order_release);
  CloseClient();
  beacon_->Close();
  CloseSocketField(listen_);
}

}  // namespace zr
