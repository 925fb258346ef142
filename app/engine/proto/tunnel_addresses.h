// TunnelAddresses: the four process-wide IPv4 values of the running tunnel
// (client address, gateway = the server's tunnel address, netmask, DNS),
// and the server's choice of the tunnel subnet.
//
// The handshake writes them on the session's thread; the client's adapter
// link (DHCP and ARP answers) and the server's gateway read them on their own
// threads. The four values sit behind one mutex so a reader always sees a set
// written together; nothing does I/O under it. Addresses are in network order.
#pragma once

#include <bit>
#include <cstdint>

namespace zr {

struct TunnelAddressSet {
  uint32_t client = 0;
  uint32_t gateway = 0;
  uint32_t netmask = 0;
  uint32_t dns = 0;

  bool operator==(const TunnelAddressSet&) const = default;
};

// An IPv4 address in network order from its four parts (a.b.c.d).
constexpr uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // The bytes in memory are a, b, c, d whatever the host's byte order.
  if constexpr (std::endian::native == std::endian::little) {
    return uint32_t{a} | uint32_t{b} << 8 | uint32_t{c} << 16 | uint32_t{d} << 24;
  } else {
    return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | uint32_t{d};
  }
}

class TunnelAddresses {
 public:
  // Before any handshake: client 10.1.119.101, gateway and DNS 10.1.119.100,
  // netmask 255.255.255.0.
  static constexpr TunnelAddressSet Defaults() {
    return {Ipv4(10, 1, 119, 101), Ipv4(10, 1, 119, 100), Ipv4(255, 255, 255, 0), Ipv4(10, 1, 119, 100)};
  }
  static TunnelAddressSet Get();
  static void Set(const TunnelAddressSet& values);
  static void Reset() { Set(Defaults()); }
};

// `session_tun_flags` value of a peer found on the same local network.
inline constexpr int32_t kTunFlagsSameLan = 99;

// The server's subnet choice: from the session's tunnel flags, the
// PermissionMode code (3 "lancast", 5 "all") and the server's own local
// address (network order). The DNS address is the gateway address.
TunnelAddressSet ChooseTunnelSubnet(int32_t tun_flags, int permission_code, uint32_t server_local_address);

}  // namespace zr
