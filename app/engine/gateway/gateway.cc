// Gateway core: the sink and its client generations, the dispatch of client
// packets and the reset; see gateway.h (the ICMP echo relay is in
// icmp_relay.cc).
//
// Threads: HandleClientPacket on the session's reader thread; SendToClient
// from every gateway thread. The sink holder is a small mutex-guarded record copied by
// each sender, so a sink being replaced is never freed under a sender.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/core/net.h"
#include "engine/core/never_destroyed.h"
#include "engine/core/text.h"
#include "engine/core/thread.h"
#include "engine/gateway/gateway_internal.h"
#include "engine/gateway/packet.h"
#include "engine/gateway/permission.h"
#include "engine/proto/tunnel_addresses.h"
#include "zr/os/socket.h"

namespace zr {
namespace {

// Sorts client packets by protocol into the echo, TCP and UDP handlers and gives the gateway one
// checked way back to the client. SendUdp wraps a payload in headers, and SendToClient delivers a
// packet only if its generation is still current. Sink, backend and log function can be replaced
// at run time: users copy the pointer under the mutex and make their call after releasing it, so a
// slow call does not block the others.
struct Core {
  std::mutex lock;
  std::shared_ptr<ClientPacketSink> sink;
  // Changed under `lock` together with the sink; read alone without it.
  std::atomic<uint64_t> generation{1};
  std::shared_ptr<GatewayBackend> backend = std::make_shared<GatewayBackend>();
  // Held by pointer so that Log copies a reference, not the function; null means no logging.
  std::shared_ptr<std::function<void(const std::string&)>> log;
};

Core& TheCore() {
  static NeverDestroyed<Core> c;
  return *c;
}

}  // namespace

uint32_t GatewayBackend::Resolve(const std::string& name) { return os::ResolveIpv4(name); }

namespace gw {

bool SendToClient(uint64_t generation, const uint8_t* ipv4, size_t length) {
  if (length == 0 || length > kMaxClientPacket) return false;
  std::shared_ptr<ClientPacketSink> sink;
  {
    auto& c = TheCore();
    std::lock_guard<std::mutex> g(c.lock);
    // Generation and sink are read under one lock, so they belong together. If the sink is
    // replaced right after, this packet still goes to the old one, never to the new client.
    if (c.generation != generation) return false;
    sink = c.sink;
  }
  return sink && sink->SendPacketToClient(ipv4, length);
}

std::shared_ptr<ClientPacketSink> SinkFor(uint64_t generation) {
  auto& c = TheCore();
  std::lock_guard<std::mutex> g(c.lock);
  return c.generation == generation ? c.sink : nullptr;
}

std::shared_ptr<ClientPacketSink> Sink() {
  auto& c = TheCore();
  std::lock_guard<std::mutex> g(c.lock);
  return c.sink;
}

std::shared_ptr<GatewayBackend> Backend() {
  auto& c = TheCore();
  std::lock_guard<std::mutex> g(c.lock);
  return c.backend;
}

void Log(const std::string& line) {
  std::shared_ptr<std::function<void(const std::string&)>> log;
  {
    auto& c = TheCore();
    std::lock_guard<std::mutex> g(c.lock);
    log = c.log;
  }
  if (log && *log) (*log)(line);
}

// The backslash is escaped too, so an escape in the output cannot be confused with the original
// text: a line feed gives "\x0a" and a backslash "\x5c". Output stays on one line.
std::string EscapeForLog(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += "\\x";
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

void SendUdp(uint64_t generation, const uint8_t* payload, size_t length, uint32_t source, uint16_t source_port,
             uint32_t destination, uint16_t destination_port) {
  if (length + 28 > kMaxClientPacket) return;
  // A 100-byte payload gives a UDP length of 108, a packet of 128 and a buffer of 129; the extra
  // zero byte is not sent.
  std::vector<uint8_t> packet(28 + length + 1, 0);
  uint8_t* udp = packet.data() + 20;
  wire::StoreNet16(udp, source_port);
  wire::StoreNet16(udp + 2, destination_port);
  wire::StoreBe16(udp + 4, static_cast<uint16_t>(8 + length));
  if (length) std::memcpy(udp + 8, payload, length);
  // Computed once the ports, length and payload are in place and while the checksum field itself
  // is still zero, as the UDP checksum requires.
  wire::StoreBe16(udp + 6, TransportChecksum(udp, 8 + length, source, destination, kProtoUdp));
  WriteIpv4Header(packet.data(), 8 + length, source, destination, kProtoUdp, 0);
  SendToClient(generation, packet.data(), 28 + length);
}

}  // namespace gw

uint64_t SetClientPacketSink(std::shared_ptr<ClientPacketSink> sink) {
  auto& c = TheCore();
  std::lock_guard<std::mutex> g(c.lock);
  c.sink = std::move(sink);
  return ++c.generation;
}

// Read without the mutex, so the value may be outdated by the time it is used; SendToClient
// compares it again under the lock.
uint64_t CurrentClientGeneration() { return TheCore().generation.load(); }

void SetGatewayBackend(std::shared_ptr<GatewayBackend> backend) {
  auto& c = TheCore();
  std::lock_guard<std::mutex> g(c.lock);
  // Null installs a default backend, so Backend() does not return null.
  c.backend = backend ? std::move(backend) : std::make_shared<GatewayBackend>();
}

void SetGatewayLog(std::function<void(const std::string&)> log) {
  auto& c = TheCore();
  std::lock_guard<std::mutex> g(c.lock);
  c.log = log ? std::make_shared<std::function<void(const std::string&)>>(std::move(log)) : nullptr;
}

void HandleClientPacket(const uint8_t* packet, size_t length) {
  Ipv4View ip;
  if (!ParseIpv4Packet(packet, length, &ip)) return;
  const auto addrs = TunnelAddresses::Get();
  if (ip.source != addrs.client) return;
  if (ip.destination == addrs.client || ip.destination == Ipv4(127, 0, 0, 1)) return;
  switch (ip.protocol) {
    case kProtoIcmp: {
      // Pings to the gateway's own address skip the permission filter. The TCP and UDP cases below
      // pass their addresses on without a check at this point.
      if (ip.destination != addrs.gateway && !IsAddressAllowed(ip.destination)) {
        gw::Log("Ping denied - " + os::FormatIpv4(ip.destination));
        return;
      }
      // The generation is taken now, when the request arrives, so a reply that comes after a
      // client change can be recognised as old.
      gw::RelayEcho(ip.identification, ip.destination, ip.payload, ip.payload_length, CurrentClientGeneration());
      return;
    }
    case kProtoTcp:
      gw::HandleClientTcp(ip.payload, ip.payload_length, ip.source, ip.destination);
      return;
    case kProtoUdp:
      gw::HandleClientUdp(ip.payload, ip.payload_length, ip.source, ip.destination);
      return;
    default:
      return;
  }
}

bool SendPacketToClient(const PacketBuffer& packet) {
  // The length is signed and must be tested before the cast, which would turn -1 into a huge size.
  if (packet.data == nullptr || packet.length <= 0) return false;
  return gw::SendToClient(CurrentClientGeneration(), packet.data, static_cast<size_t>(packet.length));
}

void SendUdpToClient(const PacketBuffer& payload, uint32_t source, uint16_t source_port, uint32_t destination,
                     uint16_t destination_port) {
  // A length of zero or less sends a datagram with an empty payload, where SendPacketToClient
  // would refuse.
  gw::SendUdp(CurrentClientGeneration(), payload.data, payload.length > 0 ? static_cast<size_t>(payload.length) : 0,
              source, source_port, destination, destination_port);
}

// The generation moves on before the tables are emptied, so an answer produced in between is
// already refused. The core mutex is released first because senders take it while holding a table
// lock; taking the two in the opposite order here could deadlock.
void ResetGateway() {
  {
    auto& c = TheCore();
    std::lock_guard<std::mutex> g(c.lock);
    c.sink.reset();
    ++c.generation;
  }
  gw::ResetTcp();
  gw::ResetUdp();
  gw::ResetDns();
}

}  // namespace zr
