// The process-wide tunnel addresses (one mutex-guarded set) and the subnet
// choice table of the server's handshake.
#include "engine/proto/tunnel_addresses.h"

#include <mutex>

namespace zr {
namespace {

std::mutex g_mutex;
constinit TunnelAddressSet g_values = TunnelAddresses::Defaults();

// The first `bits` bits of two network-order addresses agree.
bool InPrefix(uint32_t addr, uint32_t prefix, int bits) {
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&addr);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&prefix);
  const uint32_t ha = uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | a[3];
  const uint32_t hp = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ha & mask) == (hp & mask);
}

TunnelAddressSet Subnet(uint8_t a, uint8_t b, uint32_t netmask) {
  TunnelAddressSet s;
  s.client = Ipv4(a, b, 119, 101);
  s.gateway = Ipv4(a, b, 119, 100);
  s.netmask = netmask;
  s.dns = s.gateway;
  return s;
}

}  // namespace

TunnelAddressSet TunnelAddresses::Get() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_values;
}

void TunnelAddresses::Set(const TunnelAddressSet& values) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_values = values;
}

TunnelAddressSet ChooseTunnelSubnet(int32_t tun_flags, int permission_code, uint32_t server_local_address) {
  const bool reaches_lan = tun_flags != kTunFlagsSameLan && (permission_code == 3 || permission_code == 5);
  if (!reaches_lan) {
    // The client sees only the server itself: any subnet apart from the
    // server's own 10/8 network.
    if (InPrefix(server_local_address, Ipv4(10, 0, 0, 0), 8)) {
      return Subnet(192, 168, Ipv4(255, 255, 0, 0));
    }
    return Subnet(10, 1, Ipv4(255, 255, 255, 0));
  }
  // The client reaches the server's network: a subnet of the same private range.
  if (InPrefix(server_local_address, Ipv4(192, 168, 0, 0), 16)) {
    return Subnet(192, 168, Ipv4(255, 255, 0, 0));
  }
  if (InPrefix(server_local_address, Ipv4(172, 16, 0, 0), 12)) {
    return Subnet(172, 16, Ipv4(255, 240, 0, 0));
  }
  return Subnet(10, 1, Ipv4(255, 0, 0, 0));
}

}  // namespace zr
