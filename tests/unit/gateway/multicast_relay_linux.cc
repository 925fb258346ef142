// The UDP relay's discovery items against the kernel, in a network namespace
// of the test's own: loopback up with a route for 224.0.0.0/4, and a second
// loopback address 198.51.100.7 that the permission filter counts as an
// Internet host. A query for 224.0.0.251:5353 reaches a group member on
// loopback; answers then come from other senders and reach the client, or
// not, as the permission says. Nothing leaves the namespace. Needs root for
// the namespace (skipped otherwise).
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/gateway/gateway.h"
#include "engine/gateway/packet.h"
#include "engine/gateway/permission.h"
#include "engine/proto/tunnel_addresses.h"
#include "zr/os/socket.h"

namespace zr {
namespace {

uint32_t A(const char* text) {
  uint32_t a = 0;
  EXPECT_TRUE(os::ParseIpv4Address(text, &a)) << text;
  return a;
}

class Sink : public ClientPacketSink {
 public:
  bool SendPacketToClient(const uint8_t* p, size_t n) override {
    std::lock_guard<std::mutex> g(m_);
    packets_.emplace_back(p, p + n);
    cv_.notify_all();
    return true;
  }
  // The packets so far, after waiting up to `ms` for one the test accepts.
  std::vector<std::vector<uint8_t>> WaitFor(const std::function<bool(const std::vector<uint8_t>&)>& want, int ms) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
      for (const auto& p : packets_)
        if (want(p)) return true;
      return false;
    });
    return packets_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> packets_;
};

// A client datagram from `client_port` to 224.0.0.251:5353.
std::vector<uint8_t> ClientPacket(uint16_t client_port, const std::string& payload) {
  std::vector<uint8_t> p(28 + payload.size());
  wire::StoreBe16(p.data() + 20, client_port);
  wire::StoreBe16(p.data() + 22, 5353);
  wire::StoreBe16(p.data() + 24, static_cast<uint16_t>(8 + payload.size()));
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  WriteIpv4Header(p.data(), p.size() - 20, TunnelAddresses::Get().client, A("224.0.0.251"), kProtoUdp, 1);
  return p;
}

sockaddr_in In(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = A(text);
  return a;
}

bool SetFlagsUp(int fd, const char* name) {
  ifreq r{};
  std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &r) != 0) return false;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_MULTICAST);
  return ioctl(fd, SIOCSIFFLAGS, &r) == 0;
}

// Moves the calling thread into a new network namespace and sets it up
// (threads it starts later live there too). False with the reason otherwise.
bool EnterPrivateNetwork(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = "no private network namespace (needs root): " + std::string(std::strerror(errno));
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  bool ok = fd >= 0 && SetFlagsUp(fd, "lo");
  if (ok) {
    ifreq r{};
    std::strncpy(r.ifr_name, "lo:1", IFNAMSIZ - 1);
    const sockaddr_in other = In("198.51.100.7");
    std::memcpy(&r.ifr_addr, &other, sizeof other);
    ok = ioctl(fd, SIOCSIFADDR, &r) == 0 && SetFlagsUp(fd, "lo:1");
  }
  if (ok) {
    rtentry rt{};
    const sockaddr_in dst = In("224.0.0.0"), mask = In("240.0.0.0");
    std::memcpy(&rt.rt_dst, &dst, sizeof dst);
    std::memcpy(&rt.rt_genmask, &mask, sizeof mask);
    rt.rt_flags = RTF_UP;
    char dev[] = "lo";
    rt.rt_dev = dev;
    ok = ioctl(fd, SIOCADDRT, &rt) == 0;
  }
  if (!ok) *why = "setting up the namespace's loopback: " + std::string(std::strerror(errno));
  if (fd >= 0) close(fd);
  return ok;
}

// Runs `body` on a thread inside a new network namespace; false (body not
// run) when none can be made.
bool RunInPrivateNetwork(const std::function<void()>& body, std::string* why) {
  bool entered = false;
  std::thread t([&] {
    entered = EnterPrivateNetwork(why);
    if (entered) body();
  });
  t.join();
  return entered;
}

class MulticastRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TunnelAddresses::Reset();
    sink = std::make_shared<Sink>();
    SetClientPacketSink(sink);
  }
  void TearDown() override {
    ResetGateway();
    SetPermission("");
  }
  std::shared_ptr<Sink> sink;
};

TEST_F(MulticastRelayTest, GroupAnswersFromOtherSendersFollowThePermission) {
  struct Case {
    const char* permission;
    const char* sender;  // the answering address
    bool reaches_client;
  } cases[] = {
      {"lancast", "127.0.0.2", true},      // a LAN device answering from its own address
      {"lancast", "198.51.100.7", false},  // an Internet host: the filter refuses it
      {"all", "198.51.100.7", true},       // "all" lets the client reach it
  };
  std::string why;
  const bool ran = RunInPrivateNetwork(
      [&] {
        // The group member: port 5353 on loopback, like a device's responder.
        auto member = os::Socket::Open(os::SocketKind::kUdp);
        ASSERT_TRUE(member);
        ASSERT_EQ(member->SetReuseAddr(true), 0);
        ASSERT_EQ(member->Bind({0, HostToNet16(5353)}), 0);
        ASSERT_EQ(member->JoinMulticastGroup(A("224.0.0.251"), A("127.0.0.1")), 0);
        member->SetRecvTimeoutMs(3000);
        // Always let through in both modes: the fence after each answer.
        auto fence = os::Socket::Open(os::SocketKind::kUdp);
        ASSERT_TRUE(fence);
        ASSERT_EQ(fence->Bind({A("127.0.0.3"), 0}), 0);
        uint16_t client_port = 40200;
        for (const auto& c : cases) {
          SCOPED_TRACE(std::string(c.permission) + " " + c.sender);
          SetPermission(c.permission);
          ++client_port;
          const std::string query = "query " + std::to_string(client_port);
          auto p = ClientPacket(client_port, query);
          HandleClientPacket(p.data(), p.size());
          uint8_t buffer[64];
          os::Ipv4Endpoint relay;
          const int n = member->RecvFrom(buffer, sizeof buffer, &relay);
          ASSERT_EQ(n, static_cast<int>(query.size()));
          EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), query.size()), query);

          auto sender = os::Socket::Open(os::SocketKind::kUdp);
          ASSERT_TRUE(sender);
          ASSERT_EQ(sender->Bind({A(c.sender), 0}), 0);
          os::Ipv4Endpoint from;
          ASSERT_EQ(sender->GetLocal(&from), 0);
          const os::Ipv4Endpoint relay_at{A("127.0.0.1"), relay.port};
          ASSERT_EQ(sender->SendTo("answer", 6, relay_at), 6);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ASSERT_EQ(fence->SendTo("fence", 5, relay_at), 5);

          auto is_fence = [&](const std::vector<uint8_t>& pkt) {
            Ipv4View v;
            return ParseIpv4Packet(pkt.data(), pkt.size(), &v) && v.payload_length == 8 + 5 &&
                   wire::LoadBe16(v.payload + 2) == client_port && std::memcmp(v.payload + 8, "fence", 5) == 0;
          };
          int answers = 0;
          bool fenced = false;
          for (const auto& pkt : sink->WaitFor(is_fence, 3000)) {
            Ipv4View v;
            ASSERT_TRUE(ParseIpv4Packet(pkt.data(), pkt.size(), &v));
            if (v.payload_length < 8 || wire::LoadBe16(v.payload + 2) != client_port) continue;
            if (is_fence(pkt)) {
              fenced = true;
              continue;
            }
            ++answers;
            EXPECT_EQ(v.source, from.addr);
            EXPECT_EQ(wire::LoadNet16(v.payload), from.port);
            EXPECT_EQ(v.destination, TunnelAddresses::Get().client);
            ASSERT_EQ(v.payload_length, 8u + 6u);
            EXPECT_EQ(std::memcmp(v.payload + 8, "answer", 6), 0);
            EXPECT_EQ(TransportChecksum(v.payload, v.payload_length, v.source, v.destination, kProtoUdp), 0);
          }
          EXPECT_TRUE(fenced);
          EXPECT_EQ(answers, c.reaches_client ? 1 : 0);
        }
      },
      &why);
  if (!ran) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace zr
