// The server's subnet choice and the process-wide tunnel addresses.
#include "engine/proto/tunnel_addresses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zr {
namespace {

// Checks how the tunnel subnet is picked and how the chosen set is shared between threads. The
// table feeds ChooseTunnelSubnet flags, a permission and the server's address, and compares the
// whole resulting set. The second test publishes such sets through TunnelAddresses while other
// threads read them, and a reader must get one complete set each time.
TEST(TunnelSubnet, ChoiceTable) {
  struct Case {
    int32_t tun_flags;
    int permission;
    uint32_t server;
    uint32_t client, gateway, netmask;
  };
  const uint32_t m16 = Ipv4(255, 255, 0, 0), m24 = Ipv4(255, 255, 255, 0), m12 = Ipv4(255, 240, 0, 0),
                 m8 = Ipv4(255, 0, 0, 0);
  const uint32_t c192 = Ipv4(192, 168, 119, 101), g192 = Ipv4(192, 168, 119, 100);
  const uint32_t c10 = Ipv4(10, 1, 119, 101), g10 = Ipv4(10, 1, 119, 100);
  const uint32_t c172 = Ipv4(172, 16, 119, 101), g172 = Ipv4(172, 16, 119, 100);
  const Case cases[] = {
      // permission "all" (5) or "lancast" (3): the server's own private range.
      {0, 5, Ipv4(192, 168, 1, 20), c192, g192, m16},
      {0, 3, Ipv4(172, 20, 0, 5), c172, g172, m12},
      {0, 3, Ipv4(172, 31, 255, 1), c172, g172, m12},
      {0, 3, Ipv4(172, 32, 0, 1), c10, g10, m8},
      {0, 5, Ipv4(10, 0, 0, 2), c10, g10, m8},
      {0, 5, Ipv4(203, 0, 113, 9), c10, g10, m8},
      // other permissions ("internet" is 1), or a peer on the same LAN (99).
      {0, 1, Ipv4(10, 0, 0, 2), c192, g192, m16},
      {0, 1, Ipv4(192, 168, 1, 20), c10, g10, m24},
      {0, 6, Ipv4(172, 20, 0, 5), c10, g10, m24},
      {99, 5, Ipv4(10, 9, 8, 7), c192, g192, m16},
      {99, 3, Ipv4(192, 168, 1, 20), c10, g10, m24},
      {0, 1, 0, c10, g10, m24},
  };
  for (const Case& c : cases) {
    const TunnelAddressSet s = ChooseTunnelSubnet(c.tun_flags, c.permission, c.server);
    EXPECT_EQ(s.client, c.client) << c.tun_flags << " " << c.permission << " " << c.server;
    EXPECT_EQ(s.gateway, c.gateway);
    EXPECT_EQ(s.netmask, c.netmask);
    EXPECT_EQ(s.dns, c.gateway);
  }
}

TEST(TunnelAddresses, DefaultsAndReadersSeeWholeSets) {
  // The addresses are process-wide, so an earlier test could have left its own set.
  TunnelAddresses::Reset();
  const TunnelAddressSet d = TunnelAddresses::Get();
  EXPECT_EQ(d.client, Ipv4(10, 1, 119, 101));
  EXPECT_EQ(d.gateway, Ipv4(10, 1, 119, 100));

  // Writers alternate two sets; readers on other threads must never see a mix.
  const TunnelAddressSet a = ChooseTunnelSubnet(0, 5, Ipv4(192, 168, 1, 1));
  const TunnelAddressSet b = ChooseTunnelSubnet(0, 3, Ipv4(172, 16, 1, 1));
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const TunnelAddressSet s = TunnelAddresses::Get();
        // The default set d counts as whole too, since a reader may run before the first Set.
        if (!(s == a) && !(s == b) && !(s == d)) mixed.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) TunnelAddresses::Set(i % 2 ? a : b);
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  TunnelAddresses::Reset();
}

}  // namespace
}  // namespace zr
