// ListenerThread::Run: bind UDP, echo 64-byte datagrams from other hosts,
// end when the beacon socket is closed or no server is current.
#include "engine/link/listener_thread.h"

#include "engine/core/net.h"
#include "engine/link/link.h"

namespace zr {

namespace {
uint16_t ToNet16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
}  // namespace

bool IsOwnHostAddress(uint32_t address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  if (b[0] == 127 || address == 0 || address == 0xFFFFFFFFu) return true;
  static const uint32_t local = GetLocalIp();
  return local != 0 && address == local;
}

ListenerThread::ListenerThread(std::shared_ptr<BeaconSocket> beacon, uint16_t port, uint32_t bind_address,
                               Predicate server_current, AddressPredicate is_own_address)
    : beacon_(std::move(beacon)),
      port_(port),
      bind_address_(bind_address),
      server_current_(std::move(server_current)),
      is_own_address_(std::move(is_own_address)) {
  if (!is_own_address_) is_own_address_ = IsOwnHostAddress;
}

void ListenerThread::Run() {
  os::NetInit();
  os::SocketPtr s = os::Socket::Open(os::SocketKind::kUdp);
  if (!s) return;
  s->SetBroadcast(true);
  os::Ipv4Endpoint local;
  local.addr = bind_address_;
  local.port = ToNet16(port_);
  if (s->Bind(local) != 0) return;  // the last reference closes it
  beacon_->socket.Set(s);
  if (beacon_->closed.load(std::memory_order_acquire)) {
    beacon_->socket.Cancel();
    return;
  }
  bound_.store(true, std::memory_order_release);
  uint8_t buffer[kBeaconSize + 1];
  int failures = 0;
  for (;;) {
    os::Ipv4Endpoint from;
    const int n = s->RecvFrom(buffer, sizeof buffer, &from);
    if (beacon_->socket.empty()) return;
    if (server_current_ && !server_current_()) {
      beacon_->socket.Cancel();
      return;
    }
    if (n < 0) {
      // A socket that keeps failing is not served by spinning on it.
      if (++failures > 100) return;
      continue;
    }
    failures = 0;
    if (n != static_cast<int>(kBeaconSize)) continue;
    if (from.port == ToNet16(kLanBeaconPort) || from.port == ToNet16(port_)) continue;
    if (is_own_address_(from.addr)) continue;
    s->SendTo(buffer, kBeaconSize, from);
  }
}

}  // namespace zr
