// The adapter's frame logic: which frames become tunnel packets, and the
// local DHCP and ARP answers, checked field by field against packets built
// by the test.
#include <gtest/gtest.h>

#include <string>

#include "engine/adapter/frames.h"
#include "unit/adapter/packets.h"

namespace zr::test {
namespace {

const TunnelAddressSet kAddr = {Ipv4(10, 7, 0, 2), Ipv4(10, 7, 0, 1), Ipv4(255, 255, 255, 0), Ipv4(10, 7, 0, 53)};
const uint32_t kRemote = Ipv4(192, 0, 2, 9);  // documentation range; never sent anywhere

FrameContext Ctx() {
  FrameContext c;
  c.adapter_mac = kAdapterMac;
  c.addresses = kAddr;
  return c;
}

// Copies what HandleAdapterFrame hands back, so the tests can check it after the call has
// returned. Whole Ethernet frames and bare IP packets land in separate lists: ARP answers arrive
// as the first kind, DHCP answers as the second.
class Recorder : public FrameResponder {
 public:
  void WriteFrame(const uint8_t* f, size_t n) override { frames.emplace_back(f, f + n); }
  void WritePacket(const uint8_t* p, size_t n) override { packets.emplace_back(p, p + n); }
  void OnDhcpAck() override { ++acks; }
  std::vector<Bytes> frames, packets;
  int acks = 0;
};

// The DHCP message inside an answer packet, after checking its IP and UDP
// headers (addresses, ports, lengths and both checksums).
Bytes DhcpOf(const Bytes& packet, uint32_t expect_dst) {
  EXPECT_GE(packet.size(), 28u);
  // A failed EXPECT does not stop the function, and ASSERT cannot be used where a value is
  // returned. This second test keeps the reads below inside the packet, whose IP and UDP headers
  // take 20 + 8 = 28 bytes.
  if (packet.size() < 28) return {};
  const uint8_t* ip = packet.data();
  EXPECT_EQ(ip[0], 0x45);
  EXPECT_EQ(Be16(ip + 2), packet.size());
  EXPECT_EQ(ip[9], 17);
  EXPECT_EQ(Checksum(ip, 20), 0);
  EXPECT_EQ(Addr(ip + 12), kAddr.gateway);
  EXPECT_EQ(Addr(ip + 16), expect_dst);
  const uint8_t* udp = ip + 20;
  EXPECT_EQ(Be16(udp), 67);
  EXPECT_EQ(Be16(udp + 2), 68);
  EXPECT_EQ(Be16(udp + 4), packet.size() - 20);
  // UDP checksum over the pseudo header.
  uint32_t acc = Be16(ip + 12) + Be16(ip + 14) + Be16(ip + 16) + Be16(ip + 18) + 17 + Be16(udp + 4);
  // acc holds the pseudo header's share: both addresses, protocol 17 and the UDP length. With it
  // as the starting sum, a datagram that includes its right checksum comes to 0.
  EXPECT_EQ(Checksum(udp, packet.size() - 20, acc), 0);
  return Bytes(packet.begin() + 28, packet.end());
}

TEST(DhcpTest, DiscoverGetsOfferWithTheTunnelAddresses) {
  Recorder r;
  const Bytes frame = DhcpBroadcastFrame(DhcpMessage({Opt(53, {1}), Opt(61, {1, 2, 3})}));
  PacketBuffer out = HandleAdapterFrame(frame.data(), frame.size(), Ctx(), &r);
  EXPECT_EQ(out.data, nullptr);
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.acks, 0);
  const Bytes m = DhcpOf(r.packets[0], 0xFFFFFFFFu);
  ASSERT_EQ(m.size(), kDhcpAnswerSize);
  EXPECT_EQ(m[0], 2);
  EXPECT_EQ(m[1], 1);
  EXPECT_EQ(m[2], 6);
  EXPECT_EQ(Be32(&m[4]), 0xDEADBEEFu);
  EXPECT_EQ(Addr(&m[16]), kAddr.client);
  EXPECT_EQ(Addr(&m[20]), kAddr.gateway);
  EXPECT_EQ(0, std::memcmp(&m[28], kAdapterMac.data(), 6));
  // The length of 11 takes in the zero byte after the ten letters, so the end of the name is
  // checked too.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[44]), 11), std::string("DHCPServer\0", 11));
  EXPECT_EQ(Be32(&m[236]), 0x63825363u);

  // Each pair is an option code and the offset of that code byte. An option takes 2 bytes plus its
  // data: 53 at 240 has 1 byte of data, so the next starts at 243, and 15 at 249 has 11, so the
  // next starts at 262. The values checked below therefore lie 2 bytes past these offsets, and
  // changing one option's length moves those that follow.
  const std::vector<std::pair<uint8_t, size_t>> want = {{53, 240}, {1, 243}, {15, 249}, {58, 262}, {59, 268}, {51, 274},
                                                        {6, 280},  {3, 286}, {43, 292}, {54, 300}, {255, 306}};
  EXPECT_EQ(OptionLayout(m.data(), m.size()), want);
  EXPECT_EQ(m[242], 2);  // OFFER
  EXPECT_EQ(Addr(&m[245]), kAddr.netmask);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[251]), 11), "localdomain");
  EXPECT_EQ(Be32(&m[264]), 43200u);  // renewal: half the lease
  EXPECT_EQ(Be32(&m[270]), 75600u);  // rebinding: seven eighths
  EXPECT_EQ(Be32(&m[276]), 86400u);  // lease
  EXPECT_EQ(Addr(&m[282]), kAddr.dns);
  EXPECT_EQ(Addr(&m[288]), kAddr.gateway);
  EXPECT_EQ(Bytes(m.begin() + 294, m.begin() + 300), (Bytes{1, 4, 0, 0, 0, 2}));
  EXPECT_EQ(Addr(&m[302]), kAddr.gateway);
  // The end marker 255 stands at 306; the rest of the fixed-size answer must be zero, not leftover
  // memory.
  for (size_t i = 307; i < m.size(); ++i) ASSERT_EQ(m[i], 0) << i;
}

TEST(DhcpTest, RequestIsAnsweredByTheRequestedAddress) {
  const uint32_t other = Ipv4(10, 7, 0, 77);
  struct Case {
    const char* name;
    Bytes message;
    DhcpAnswerType want;
  } cases[] = {
      {"option 50 = client", DhcpMessage({Opt(53, {3}), Opt(50, AddrBytes(kAddr.client))}), DhcpAnswerType::kAck},
      {"option 50 = other", DhcpMessage({Opt(53, {3}), Opt(50, AddrBytes(other))}), DhcpAnswerType::kNak},
      {"option 50 wins over ciaddr", DhcpMessage({Opt(53, {3}), Opt(50, AddrBytes(other))}, kAddr.client),
       DhcpAnswerType::kNak},
      {"ciaddr = client", DhcpMessage({Opt(53, {3})}, kAddr.client), DhcpAnswerType::kAck},
      {"ciaddr = other", DhcpMessage({Opt(53, {3})}, other), DhcpAnswerType::kNak},
      {"no address at all", DhcpMessage({Opt(53, {3})}), DhcpAnswerType::kNone},
      {"option 50 empty", DhcpMessage({Opt(53, {3}), Opt(50, {})}, kAddr.client), DhcpAnswerType::kNone},
      {"option 50 of 2 bytes", DhcpMessage({Opt(53, {3}), Opt(50, {10, 7})}, kAddr.client), DhcpAnswerType::kNone},
      {"option 50 of 6 bytes", DhcpMessage({Opt(53, {3}), Opt(50, {10, 7, 0, 2, 9, 9})}), DhcpAnswerType::kAck},
      {"option 50 passing the end",
       [] {
         Bytes m = DhcpMessage({Opt(53, {3})}, kAddr.client, false);
         m.insert(m.end(), {50, 4, 10, 7});
         return m;
       }(),
       DhcpAnswerType::kAck},  // the cut option is not read; ciaddr decides
      {"pads before the options", DhcpMessage({Bytes{0, 0}, Opt(53, {1})}), DhcpAnswerType::kOffer},
      {"RELEASE", DhcpMessage({Opt(53, {7})}, kAddr.client), DhcpAnswerType::kNone},
      {"DECLINE", DhcpMessage({Opt(53, {4}), Opt(50, AddrBytes(kAddr.client))}), DhcpAnswerType::kNone},
      {"INFORM", DhcpMessage({Opt(53, {8})}, kAddr.client), DhcpAnswerType::kNone},
      {"no option 53", DhcpMessage({Opt(50, AddrBytes(kAddr.client))}), DhcpAnswerType::kNone},
      {"option 53 empty", DhcpMessage({Opt(53, {}), Opt(50, AddrBytes(kAddr.client))}), DhcpAnswerType::kNone},
      {"option 53 after 255", DhcpMessage({Bytes{255}, Opt(53, {1})}), DhcpAnswerType::kNone},
      {"shorter than 240 bytes",
       [] {
         Bytes m = DhcpMessage({Opt(53, {1})});
         m.resize(239);
         return m;
       }(),
       DhcpAnswerType::kNone},
  };
  for (const Case& c : cases) {
    uint8_t out[kDhcpAnswerSize];
    // The 0xAA fill equals no answer type, so an answer that leaves byte 242 unwritten cannot pass
    // the check below.
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(BuildDhcpAnswer(c.message.data(), c.message.size(), kAddr, out), c.want) << c.name;
    if (c.want != DhcpAnswerType::kNone) {
      // The enum values double as the DHCP message type on the wire: 2 for an offer, 5 for an ACK,
      // 6 for a NAK.
      EXPECT_EQ(out[242], static_cast<uint8_t>(c.want)) << c.name;
    }
  }
}

TEST(DhcpTest, NakCarriesNoAddressesAndOnlyTheServerId) {
  // m starts uninitialised, so the zeros expected below have to be written by BuildDhcpAnswer
  // itself.
  uint8_t m[kDhcpAnswerSize];
  const Bytes req = DhcpMessage({Opt(53, {3}), Opt(50, AddrBytes(Ipv4(10, 9, 9, 9)))});
  ASSERT_EQ(BuildDhcpAnswer(req.data(), req.size(), kAddr, m), DhcpAnswerType::kNak);
  EXPECT_EQ(Addr(&m[16]), 0u);
  EXPECT_EQ(Addr(&m[20]), 0u);
  for (size_t i = 44; i < 55; ++i) EXPECT_EQ(m[i], 0);
  // The type at 240 takes 3 bytes and the server identifier at 243 takes 6, which puts the end
  // marker at 249; lease times, router and DNS are left out.
  const std::vector<std::pair<uint8_t, size_t>> want = {{53, 240}, {54, 243}, {255, 249}};
  EXPECT_EQ(OptionLayout(m, sizeof m), want);
  EXPECT_EQ(Addr(&m[245]), kAddr.gateway);
}

TEST(DhcpTest, AckThroughTheFrameReportsSuccess) {
  Recorder r;
  const Bytes frame = DhcpBroadcastFrame(DhcpMessage({Opt(53, {3}), Opt(50, AddrBytes(kAddr.client))}));
  HandleAdapterFrame(frame.data(), frame.size(), Ctx(), &r);
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.acks, 1);
  EXPECT_EQ(DhcpOf(r.packets[0], 0xFFFFFFFFu)[242], 5);
}

// A renewal goes unicast to the server identifier (the gateway address) and
// is answered here, to the client's address, never tunnelled.
TEST(DhcpTest, UnicastRenewalToTheGatewayIsAnsweredLocally) {
  for (uint32_t ciaddr : {kAddr.client, Ipv4(10, 7, 0, 99)}) {
    Recorder r;
    IpFields ip;
    ip.src = kAddr.client;
    ip.dst = kAddr.gateway;
    const Bytes frame = Ethernet(kGatewayMac, 0x0800, Ipv4Packet(ip, Udp(68, 67, DhcpMessage({Opt(53, {3})}, ciaddr))));
    PacketBuffer out = HandleAdapterFrame(frame.data(), frame.size(), Ctx(), &r);
    EXPECT_EQ(out.data, nullptr);
    ASSERT_EQ(r.packets.size(), 1u);
    const Bytes m = DhcpOf(r.packets[0], kAddr.client);
    EXPECT_EQ(m[242], ciaddr == kAddr.client ? 5 : 6);
    EXPECT_EQ(r.acks, ciaddr == kAddr.client ? 1 : 0);
  }
  // DHCP to any other server is ordinary traffic for the tunnel.
  Recorder r;
  IpFields ip;
  ip.src = kAddr.client;
  ip.dst = kRemote;
  const Bytes frame =
      Ethernet(kGatewayMac, 0x0800, Ipv4Packet(ip, Udp(68, 67, DhcpMessage({Opt(53, {3})}, kAddr.client))));
  EXPECT_NE(HandleAdapterFrame(frame.data(), frame.size(), Ctx(), &r).data, nullptr);
  EXPECT_TRUE(r.packets.empty());
}

// Answering with one MAC makes the system send its traffic to kGatewayMac, the unicast destination
// the frame filter accepts. The client's own address must stay unanswered, because a reply to its
// probe would look like another host already using that address.
TEST(ArpTest, EveryAddressButTheClientsResolvesToTheGatewayMac) {
  struct Case {
    const char* name;
    Bytes body;
    bool answered;
  } cases[] = {
      {"gateway", ArpRequest(1, kAddr.client, kAddr.gateway), true},
      {"any other address", ArpRequest(1, kAddr.client, kRemote), true},
      {"the client's own (probe)", ArpRequest(1, 0, kAddr.client), false},
      {"a reply", ArpRequest(2, kAddr.client, kAddr.gateway), false},
      {"27 bytes",
       [] {
         Bytes b = ArpRequest(1, kAddr.client, kAddr.gateway);
         b.pop_back();
         return b;
       }(),
       false},
  };
  for (const Case& c : cases) {
    Recorder r;
    const Bytes frame = Ethernet(kBroadcastMac, 0x0806, c.body);
    EXPECT_EQ(HandleAdapterFrame(frame.data(), frame.size(), Ctx(), &r).data, nullptr) << c.name;
    ASSERT_EQ(r.frames.size(), c.answered ? 1u : 0u) << c.name;
    if (!c.answered) continue;
    const Bytes& f = r.frames[0];
    ASSERT_EQ(f.size(), kArpAnswerFrame);
    EXPECT_EQ(0, std::memcmp(&f[0], kAdapterMac.data(), 6));
    EXPECT_EQ(0, std::memcmp(&f[6], kGatewayMac.data(), 6));
    EXPECT_EQ(Be16(&f[12]), 0x0806);
    EXPECT_EQ(Be16(&f[14]), 1);
    EXPECT_EQ(Be16(&f[16]), 0x0800);
    EXPECT_EQ(f[18], 6);
    EXPECT_EQ(f[19], 4);
    EXPECT_EQ(Be16(&f[20]), 2);
    // The ARP body starts at 14, so its sender MAC is at 22, sender address at 28, target MAC at
    // 32 and target address at 38. The answer swaps roles: the address asked for, at 24 in the
    // request body, becomes the sender address.
    EXPECT_EQ(0, std::memcmp(&f[22], kGatewayMac.data(), 6));
    EXPECT_EQ(0, std::memcmp(&f[28], &c.body[24], 4));  // the asked address
    EXPECT_EQ(0, std::memcmp(&f[32], kAdapterMac.data(), 6));
    EXPECT_EQ(Addr(&f[38]), kAddr.client);
  }
}

TEST(FrameFilterTest, OnlyTheClientsOwnIpv4TrafficIsTunnelled) {
  const MacAddress kMulticast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
  // The third argument is the IP flags and fragment offset field: 0x4000 is don't-fragment, 0x2000
  // more fragments, and 0x00B9 an offset of 185 units of 8 bytes, so 1480 bytes into the packet.
  // Port 53 keeps DHCP handling out of these cases.
  auto ip = [](uint32_t src, uint32_t dst, uint16_t ff = 0, uint8_t proto = 17) {
    IpFields f;
    f.src = src;
    f.dst = dst;
    f.flags_fragment = ff;
    f.protocol = proto;
    return Ipv4Packet(f, Udp(5000, 53, Bytes(12, 7)));
  };
  // 20 bytes of IP header, 8 of UDP header and 12 of data make a packet of 40 bytes, the number
  // the altered cases below rely on.
  const Bytes good = ip(kAddr.client, kRemote);
  struct Case {
    const char* name;
    Bytes frame;
    bool tunnelled;
  } cases[] = {
      {"to the gateway MAC", Ethernet(kGatewayMac, 0x0800, good), true},
      {"to a multicast MAC", Ethernet(kMulticast, 0x0800, ip(kAddr.client, Ipv4(224, 0, 0, 251))), true},
      {"don't-fragment set", Ethernet(kGatewayMac, 0x0800, ip(kAddr.client, kRemote, 0x4000)), true},
      {"trailing padding",
       [&] {
         Bytes f = Ethernet(kGatewayMac, 0x0800, good);
         // Padding makes the frame longer than the packet in it; the tunnelled length must still
         // be 40, not 46.
         f.insert(f.end(), 6, 0);
         return f;
       }(),
       true},
      {"to the adapter's own MAC", Ethernet(kAdapterMac, 0x0800, good), false},
      {"to another MAC", Ethernet(kOtherMac, 0x0800, good), false},
      {"IPv6", Ethernet(kGatewayMac, 0x86DD, good), false},
      {"another EtherType", Ethernet(kGatewayMac, 0x8100, good), false},
      {"more fragments", Ethernet(kGatewayMac, 0x0800, ip(kAddr.client, kRemote, 0x2000)), false},
      {"last fragment", Ethernet(kGatewayMac, 0x0800, ip(kAddr.client, kRemote, 0x00B9)), false},
      {"to the client address", Ethernet(kGatewayMac, 0x0800, ip(kAddr.client, kAddr.client)), false},
      {"from another address", Ethernet(kGatewayMac, 0x0800, ip(Ipv4(10, 7, 0, 3), kRemote)), false},
      {"broadcast, not DHCP", Ethernet(kBroadcastMac, 0x0800, ip(kAddr.client, 0xFFFFFFFFu)), false},
      {"13-byte frame", Bytes(13, 0xFF), false},
      {"header only", Ethernet(kGatewayMac, 0x0800, {}), false},
      {"total length past the frame",
       [&] {
         Bytes f = Ethernet(kGatewayMac, 0x0800, good);
         f.resize(f.size() - 1);
         return f;
       }(),
       false},
      {"header length 4 words",
       [&] {
         Bytes p = good;
         p[0] = 0x44;
         return Ethernet(kGatewayMac, 0x0800, p);
       }(),
       false},
      {"header length past the packet",
       [&] {
         Bytes p = good;
         // 15 words claim a 60-byte header in a packet of 40 bytes.
         p[0] = 0x4F;
         p.resize(40);
         p[2] = 0;
         p[3] = 40;
         return Ethernet(kGatewayMac, 0x0800, p);
       }(),
       false},
      {"version 6 in an IPv4 frame",
       [&] {
         Bytes p = good;
         p[0] = 0x65;
         return Ethernet(kGatewayMac, 0x0800, p);
       }(),
       false},
  };
  for (const Case& c : cases) {
    Recorder r;
    PacketBuffer out = HandleAdapterFrame(c.frame.data(), c.frame.size(), Ctx(), &r);
    EXPECT_EQ(out.data != nullptr, c.tunnelled) << c.name;
    EXPECT_TRUE(r.frames.empty() && r.packets.empty()) << c.name;
    if (c.tunnelled && out.data) {
      // The result points into the caller's frame just past the 14-byte Ethernet header and owns
      // nothing, so the frame must outlive it. Its length comes from the IP total length at bytes
      // 16 and 17 of the frame.
      EXPECT_EQ(out.data, c.frame.data() + 14) << c.name;
      EXPECT_FALSE(out.owned);
      EXPECT_EQ(static_cast<size_t>(out.length), Be16(c.frame.data() + 16)) << c.name;
    }
  }
}

TEST(FrameFilterTest, BroadcastDhcpMustBeWholeAndUnfragmented) {
  const Bytes msg = DhcpMessage({Opt(53, {1})});
  // The source is 0 because a client without a lease has no address yet. The fragment field 0x0010
  // means an offset of 16 units, or 128 bytes. The cut UDP header still holds ports 68 and 67, so
  // its missing length and checksum are what must be noticed.
  struct Case {
    const char* name;
    Bytes ip;
    bool answered;
  } cases[] = {
      {"whole", Ipv4Packet({0, 0xFFFFFFFFu, 17, 0}, Udp(68, 67, msg)), true},
      {"more fragments", Ipv4Packet({0, 0xFFFFFFFFu, 17, 0x2000}, Udp(68, 67, msg)), false},
      {"last fragment", Ipv4Packet({0, 0xFFFFFFFFu, 17, 0x0010}, Udp(68, 67, msg)), false},
      {"TCP", Ipv4Packet({0, 0xFFFFFFFFu, 6, 0}, Udp(68, 67, msg)), false},
      {"to port 68", Ipv4Packet({0, 0xFFFFFFFFu, 17, 0}, Udp(67, 68, msg)), false},
      {"UDP header cut", Ipv4Packet({0, 0xFFFFFFFFu, 17, 0}, Bytes{0, 68, 0, 67}), false},
      {"message of 239 bytes", Ipv4Packet({0, 0xFFFFFFFFu, 17, 0}, Udp(68, 67, Bytes(msg.begin(), msg.begin() + 239))),
       false},
  };
  for (const Case& c : cases) {
    Recorder r;
    const Bytes frame = Ethernet(kBroadcastMac, 0x0800, c.ip);
    // Broadcast DHCP that is refused is dropped, not passed to the tunnel.
    EXPECT_EQ(HandleAdapterFrame(frame.data(), frame.size(), Ctx(), &r).data, nullptr) << c.name;
    EXPECT_EQ(r.packets.size(), c.answered ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace zr::test
