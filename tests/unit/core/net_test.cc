// Socket helpers over loopback only: RecvAll's partial and time-out returns
// (and the time-out put back), ConnectWithTimeout refused and connected,
// BindRandomPort's ports, the field cancel that wakes a blocked receive, and
// the checksum of a known packet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/core/net.h"
#include "zr/os/socket.h"

namespace zr {
namespace {

uint32_t Loopback() {
  uint32_t a = 0;
  EXPECT_TRUE(os::ParseIpv4Address("127.0.0.1", &a));
  return a;
}

// A connected pair over loopback: `client` and the accepted `server`.
struct Pair {
  os::SocketPtr client, server;
};

Pair Connect() {
  os::NetInit();
  Pair p;
  auto listener = os::Socket::Open(os::SocketKind::kTcp);
  EXPECT_TRUE(listener);
  EXPECT_EQ(listener->Bind({Loopback(), 0}), 0);
  EXPECT_EQ(listener->Listen(1), 0);
  os::Ipv4Endpoint at;
  EXPECT_EQ(listener->GetLocal(&at), 0);
  p.client = os::Socket::Open(os::SocketKind::kTcp);
  EXPECT_EQ(p.client->Connect(at), 0);
  p.server = listener->Accept();
  EXPECT_TRUE(p.server);
  return p;
}

TEST(RecvAll, WholeCountPartialOnCloseAndZeroCount) {
  Pair p = Connect();
  ASSERT_TRUE(p.server);
  ASSERT_EQ(p.server->Send("abcdefgh", 8), 8);
  char buf[16] = {};
  EXPECT_EQ(RecvAll(*p.client, buf, 6, 2), 6);
  EXPECT_EQ(std::memcmp(buf, "abcdef", 6), 0);
  EXPECT_EQ(RecvAll(*p.client, buf, 0, 2), 0);
  // Two bytes left, then the peer closes: the short count comes back.
  p.server->ShutdownSend();
  EXPECT_EQ(RecvAll(*p.client, buf, 10, 2), 2);
  EXPECT_EQ(std::memcmp(buf, "gh", 2), 0);
}

TEST(RecvAll, TimeOutGivesMinusOneAndIsPutBack) {
  Pair p = Connect();
  ASSERT_TRUE(p.server);
  ASSERT_EQ(p.server->Send("xyz", 3), 3);
  char buf[16] = {};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RecvAll(*p.client, buf, 10, 1), -1);
  EXPECT_EQ(os::LastSocketError(), os::kWsaEtimedout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  // With the one-second time-out left in place this receive would fail
  // before the late byte comes.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1400));
    p.server->Send("!", 1);
  });
  EXPECT_EQ(p.client->Recv(buf, 1), 1);
  EXPECT_EQ(buf[0], '!');
  late.join();
}

TEST(ConnectWithTimeout, RefusedIsTheErrorAndSuccessIsZero) {
  os::NetInit();
  // A bound port with no listener refuses (and stays ours while we test).
  auto holder = os::Socket::Open(os::SocketKind::kTcp);
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->Bind({Loopback(), 0}), 0);
  os::Ipv4Endpoint closed;
  ASSERT_EQ(holder->GetLocal(&closed), 0);
  auto s = os::Socket::Open(os::SocketKind::kTcp);
  ASSERT_TRUE(s);
  EXPECT_EQ(ConnectWithTimeout(*s, closed), os::kWsaEconnrefused);

  auto listener = os::Socket::Open(os::SocketKind::kTcp);
  ASSERT_EQ(listener->Bind({Loopback(), 0}), 0);
  ASSERT_EQ(listener->Listen(1), 0);
  os::Ipv4Endpoint open;
  ASSERT_EQ(listener->GetLocal(&open), 0);
  auto c = os::Socket::Open(os::SocketKind::kTcp);
  ASSERT_EQ(ConnectWithTimeout(*c, open), 0);
  auto a = listener->Accept();
  ASSERT_TRUE(a);
  // Back in blocking mode: a receive waits for the byte instead of failing.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a->Send("k", 1);
  });
  char b = 0;
  EXPECT_EQ(c->Recv(&b, 1), 1);
  EXPECT_EQ(b, 'k');
  later.join();
}

TEST(BindRandomPort, PicksPortsWithoutZeroDigitsAndReportsBindFailure) {
  os::NetInit();
  int bound = 0;
  for (int i = 0; i < 20; ++i) {
    auto s = os::Socket::Open(os::SocketKind::kUdp);
    ASSERT_TRUE(s);
    uint32_t addr = Loopback();
    uint16_t port = 0;
    const std::string err = BindRandomPort(*s, &addr, &port);
    EXPECT_EQ(addr, Loopback());
    ASSERT_GE(port, 2111);
    ASSERT_LE(port, 2999);
    for (int v = port - 2000, d = 0; d < 3; ++d, v /= 10) ASSERT_NE(v % 10, 0) << port;
    if (!err.empty()) {
      EXPECT_EQ(err.rfind("Client fail to bind err=", 0), 0u) << err;  // the port may be taken
      continue;
    }
    ++bound;
    os::Ipv4Endpoint local;
    ASSERT_EQ(s->GetLocal(&local), 0);
    EXPECT_EQ(local.addr, addr);
    EXPECT_EQ((local.port & 0xFF) << 8 | local.port >> 8, port);
    // A second bind of the same socket fails and says so.
    uint16_t port2 = 0;
    EXPECT_EQ(BindRandomPort(*s, &addr, &port2), "Client fail to bind err=10022");
  }
  EXPECT_GT(bound, 0);
}

TEST(GetLocalIp, TowardLoopbackIsLoopback) {
  os::NetInit();
  // A UDP "connect" picks a route and sends nothing.
  EXPECT_EQ(GetLocalIpToward(Loopback(), 0x0900), Loopback());
}

TEST(CloseSocketField, WakesABlockedReceiveAndLeavesAnEmptyFieldAlone) {
  Pair p = Connect();
  ASSERT_TRUE(p.client);
  os::SocketField field(p.client);
  p.client.reset();
  int got = 99;
  std::thread reader([&] {
    os::SocketPtr s = field.Get();
    char buf[4];
    got = RecvAll(*s, buf, sizeof(buf), 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(CloseSocketField(field));
  reader.join();
  EXPECT_LE(got, 0);
  EXPECT_TRUE(field.empty());
  EXPECT_FALSE(CloseSocketField(field));
}

TEST(IpText, DottedQuads) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.2.3.4", true},    {"0.0.0.0", true}, {"255.255.255.255", true}, {"10.1.119.100", true}, {"01.2.3.4", false},
      {"256.1.1.1", false}, {"1.2.3", false},  {"1.2.3.4 ", false},       {" 1.2.3.4", false},    {"1.2.3.4.5", false},
      {"1..3.4", false},    {"", false},       {"1.2.3.1000", false},     {"a.b.c.d", false},     {"1.2.3.-4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIpv4Text(c.text), c.ok) << c.text;
  EXPECT_EQ(IpToString(Loopback()), "127.0.0.1");
  EXPECT_EQ(ResolveHost("127.0.0.1"), Loopback());
  EXPECT_EQ(ResolveHost(""), 0u);
}

TEST(InternetChecksum, KnownPacketAndOddLength) {
  // An IPv4 header whose checksum field holds 0xB861 (network order).
  uint8_t ip[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                    0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  const uint16_t sum = InternetChecksum(ip, sizeof(ip));
  std::memcpy(&ip[10], &sum, sizeof(sum));
  EXPECT_EQ(ip[10], 0xB8);
  EXPECT_EQ(ip[11], 0x61);
  EXPECT_EQ(InternetChecksum(ip, sizeof(ip)), 0);  // a header with its checksum sums to 0

  // ICMP echo request, id 1, seq 1, payload "abc" (odd length): the last byte
  // is the high byte of a network-order word, checksum 0x339B.
  uint8_t icmp[11] = {8, 0, 0, 0, 0x00, 0x01, 0x00, 0x01, 'a', 'b', 'c'};
  const uint16_t s2 = InternetChecksum(icmp, sizeof(icmp));
  std::memcpy(&icmp[2], &s2, sizeof(s2));
  EXPECT_EQ(icmp[2], 0x33);
  EXPECT_EQ(icmp[3], 0x9B);
  EXPECT_EQ(InternetChecksum(nullptr, 0), 0xFFFF);
}

}  // namespace
}  // namespace zr
