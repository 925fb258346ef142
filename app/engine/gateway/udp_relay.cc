// The gateway's UDP relay: one UdpConItem per client source port, each with
// its own socket and a receiving thread that turns every datagram from an
// endpoint the item has sent to into a UDP packet for the client. An item
// that has sent to a multicast group (discovery) also passes datagrams from
// any other sender the permission filter lets the client reach: a group's
// members answer from their own addresses.
//
// Client datagrams arrive on the reader thread (HandleClientUdp): broadcast
// and NetBIOS are dropped, multicast passes only in "lancast"/"all" for
// mDNS, LLMNR and WS-Discovery, queries to the tunnel's DNS address go to
// the DNS proxy, everything else is relayed under the permission filter.
//
// Lifetime: the table holds a shared reference to each item and its thread
// holds another. An item leaves the table and has its socket cancelled in
// one step under the UDP table lock (Close), whoever ends it (its thread on
// time-out, a failed send, eviction, ResetGateway); the cancelled receive
// returns and the thread drops its reference. A port-53 relay ends once
// every query it carried has been answered (or on time-out).
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "engine/core/never_destroyed.h"
#include "engine/core/text.h"
#include "engine/core/thread.h"
#include "engine/gateway/gateway_internal.h"
#include "engine/gateway/packet.h"
#include "engine/gateway/permission.h"
#include "engine/proto/tunnel_addresses.h"
#include "zr/os/clock.h"
#include "zr/os/socket.h"

namespace zr {
namespace gw {
namespace {

class UdpConItem;

struct UdpTable {
  CCriticalSection lock;
  std::map<uint16_t, std::shared_ptr<UdpConItem>> items;
};

UdpTable& TheUdpTable() {
  static NeverDestroyed<UdpTable> t;
  return *t;
}

bool IsMulticast(uint32_t address) {
  const uint32_t first = NetToHost32(address) >> 24;
  return first >= 224 && first <= 239;
}

class UdpConItem : public CThread {
 public:
  UdpConItem(uint16_t client_port, uint16_t first_port, uint64_t generation, os::SocketPtr socket)
      : client_port_(client_port),
        first_destination_port_(first_port),
        generation_(generation),
        socket_(std::move(socket)) {
    last_activity_ = os::TickCount64();
  }

  // Takes the item out of the table and cancels its socket (table lock held).
  void CloseLocked() {
    auto& t = TheUdpTable();
    auto it = t.items.find(client_port_);
    if (it != t.items.end() && it->second.get() == this) t.items.erase(it);
    socket_.Cancel();
  }

  // Sends one datagram (table lock held); false when the item was closed.
  bool SendLocked(const uint8_t* data, size_t length, uint32_t destination, uint16_t port) {
    auto s = socket_.Get();
    if (!s) return false;
    const uint32_t gateway = TunnelAddresses::Get().gateway;
    const uint32_t target = destination == gateway ? Ipv4(127, 0, 0, 1) : destination;
    last_activity_ = os::TickCount64();
    sent_to_.insert({target, port});
    if (sent_to_.size() > 256) sent_to_.erase(sent_to_.begin());
    if (IsMulticast(target)) asked_group_ = true;
    if (NetToHost16(port) == 53) ++outstanding_queries_;
    const int n = s->SendTo(data, length, os::Ipv4Endpoint{target, port});
    if (n < 0 || static_cast<size_t>(n) < length) {
      CloseLocked();
      return false;
    }
    return true;
  }

  bool HasSentTo(uint32_t address, uint16_t port) const { return sent_to_.count({address, port}) != 0; }
  // Whether a datagram from this sender goes to the client (table lock held):
  // an endpoint we sent to, or, once we asked a group, any sender the client
  // may reach under the current permission (never one the filter refuses).
  bool AcceptsFrom(uint32_t address, uint16_t port) const {
    if (HasSentTo(address, port)) return true;
    return asked_group_ && IsEndpointAllowed(address, port);
  }
  uint64_t last_activity() const { return last_activity_; }
  bool answered_dns() const { return state_ == 2 && NetToHost16(first_destination_port_) == 53; }

 protected:
  void Run() override {
    std::vector<uint8_t> buffer(16384);
    auto s = socket_.Get();
    while (s) {
      auto sink = Sink();
      if (sink) {
        const uint64_t until = sink->ToClientPauseUntil();
        const uint64_t now = os::TickCount64();
        if (until != 0 && now < until) os::SleepMs(until - now);
      }
      os::Ipv4Endpoint from;
      const int n = s->RecvFrom(buffer.data(), buffer.size(), &from);
      if (n < 0 || socket_.empty()) break;
      uint32_t source = from.addr;
      bool last = false;
      {
        auto& t = TheUdpTable();
        std::lock_guard<CCriticalSection> g(t.lock);
        if (!AcceptsFrom(from.addr, from.port)) continue;
        last_activity_ = os::TickCount64();
        state_ = 2;
        if (NetToHost16(from.port) == 53 && outstanding_queries_ > 0) --outstanding_queries_;
        last = NetToHost16(first_destination_port_) == 53 && outstanding_queries_ == 0;
      }
      // Answers of 127.0.0.1 (sent there for the gateway address) come from the gateway.
      if (source == Ipv4(127, 0, 0, 1)) source = TunnelAddresses::Get().gateway;
      SendUdp(generation_, buffer.data(), static_cast<size_t>(n), source, from.port, TunnelAddresses::Get().client,
              client_port_);
      if (sink) sink->AccountServerTraffic(0, static_cast<size_t>(n));
      if (last) break;
    }
    auto& t = TheUdpTable();
    std::lock_guard<CCriticalSection> g(t.lock);
    CloseLocked();
  }

 private:
  const uint16_t client_port_;
  const uint16_t first_destination_port_;
  const uint64_t generation_;
  os::SocketField socket_;
  // Guarded by the table lock:
  std::set<std::pair<uint32_t, uint16_t>> sent_to_;
  int outstanding_queries_ = 0;
  bool asked_group_ = false;  // a datagram went to a multicast group
  uint64_t last_activity_ = 0;
  int state_ = 0;
};

std::string Endpoint(uint32_t address, uint16_t port) {
  return FormatString("%s:%d", os::FormatIpv4(address).c_str(), NetToHost16(port));
}

void RelayUdp(const uint8_t* payload, size_t length, uint16_t client_port, uint32_t destination, uint16_t port) {
  auto& t = TheUdpTable();
  bool created = false;
  {
    std::lock_guard<CCriticalSection> g(t.lock);
    if (!IsEndpointAllowed(destination, port)) {
      Log("UDP denied - " + Endpoint(destination, port));
      return;
    }
    std::shared_ptr<UdpConItem> item;
    auto it = t.items.find(client_port);
    if (it != t.items.end()) {
      item = it->second;
    } else {
      const bool multicast = IsMulticast(destination);
      Log((multicast ? "UDP multicast - " : "UDP - ") + Endpoint(destination, port));
      auto s = os::Socket::Open(os::SocketKind::kUdp);
      if (!s) return;
      s->SetRecvTimeoutMs(30000);
      if (multicast) {
        s->SetBroadcast(true);
        s->Bind(os::Ipv4Endpoint{0, 0});
      }
      item = std::make_shared<UdpConItem>(client_port, port, CurrentClientGeneration(), s);
      t.items.emplace(client_port, item);
      if (CThread::Start(item) == 0) {
        item->CloseLocked();
        return;
      }
      created = true;
    }
    item->SendLocked(payload, length, destination, port);
  }
  if (created && TcpRelayCount() + UdpRelayCount() > kCombinedRelayLimit) {
    if (UdpRelayCount() <= kUdpShare)
      EvictTcpConnection(true);
    else
      EvictUdpItem();
  }
}

}  // namespace

void HandleClientUdp(const uint8_t* datagram, size_t length, uint32_t client, uint32_t destination) {
  if (length < 8) return;
  size_t udp_length = wire::LoadBe16(datagram + 4);
  if (udp_length < 8 || udp_length > length) return;
  const uint16_t client_port = wire::LoadNet16(datagram);
  const uint16_t port = wire::LoadNet16(datagram + 2);
  const int port_host = NetToHost16(port);
  const uint8_t* payload = datagram + 8;
  const size_t payload_length = udp_length - 8;
  if (destination == 0xffffffffu) return;
  if (port_host >= 137 && port_host <= 139) return;
  if (IsMulticast(destination)) {
    const int mode = CurrentPermissionMode();
    const bool discovery = port_host == 5353 || port_host == 5355 || port_host == 3702;
    if (!((mode == kPermLanCast || mode == kPermAll) && discovery)) {
      Log("Multicast denied - " + Endpoint(destination, port));
      return;
    }
  }
  if (port_host == 53 && destination == TunnelAddresses::Get().dns) {
    HandleDnsQuery(payload, payload_length, client, client_port);
    return;
  }
  RelayUdp(payload, payload_length, client_port, destination, port);
}

size_t EvictUdpItem() {
  auto& t = TheUdpTable();
  std::lock_guard<CCriticalSection> g(t.lock);
  const uint64_t now = os::TickCount64();
  size_t evicted = 0;
  std::shared_ptr<UdpConItem> oldest;
  for (auto it = t.items.begin(); it != t.items.end();) {
    auto item = it->second;
    ++it;
    if (now - item->last_activity() > 120000 || item->answered_dns()) {
      item->CloseLocked();
      ++evicted;
    } else if (!oldest || item->last_activity() < oldest->last_activity()) {
      oldest = item;
    }
  }
  if (evicted == 0 && oldest) {
    oldest->CloseLocked();
    evicted = 1;
  }
  return evicted;
}

void ResetUdp() {
  auto& t = TheUdpTable();
  std::lock_guard<CCriticalSection> g(t.lock);
  while (!t.items.empty()) {
    auto item = t.items.begin()->second;
    item->CloseLocked();
  }
}

}  // namespace gw

size_t UdpRelayCount() {
  auto& t = gw::TheUdpTable();
  std::lock_guard<CCriticalSection> g(t.lock);
  return t.items.size();
}

}  // namespace zr
