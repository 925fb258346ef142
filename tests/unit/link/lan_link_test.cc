// The LAN links on loopback: connect failures, the closed states, accept
// while the server is turned off, the table of connections waiting to
// answer the opening, the server's read-ahead, and the beacon echo's answer
// rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/core/send_all.h"
#include "engine/link/lan_client_con.h"
#include "engine/link/lan_server_con.h"
#include "engine/link/listener_thread.h"
#include "engine/store/prefs.h"
#include "unit/store/store_env.h"

namespace zr {
namespace {

uint16_t FreePort(os::SocketKind kind) {
  os::NetInit();
  os::SocketPtr s = os::Socket::Open(kind);
  os::Ipv4Endpoint local;
  os::ParseIpv4Address("127.0.0.1", &local.addr);
  if (!s || s->Bind(local) != 0) return 0;
  os::Ipv4Endpoint bound;
  s->GetLocal(&bound);
  return static_cast<uint16_t>((bound.port >> 8) | (bound.port << 8));
}

uint16_t Net16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

class LanLinkTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    ports_.tunnel_port = FreePort(os::SocketKind::kTcp);
    ports_.beacon_port = FreePort(os::SocketKind::kUdp);
    os::ParseIpv4Address("127.0.0.1", &ports_.bind_address);
  }
  LanPorts ports_;
  std::atomic<bool> current_{true};
};

TEST_F(LanLinkTest, ClientConnectFailsForBadAddressOrNoServer) {
  for (const char* address : {"", "not an address", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    LanClientCon c(address, ports_.tunnel_port, nullptr);
    EXPECT_EQ(c.Connect(), "Unable to connect to VPN server app.");
    EXPECT_FALSE(c.IsConnected());
    char b[4];
    EXPECT_EQ(c.Recv(b, sizeof b), 0);
    c.Close();
    c.Close();
  }
  EXPECT_EQ(GetPrefString(keys::session_final_server_ip), "");
}

TEST_F(LanLinkTest, ServerAcceptsSendsAndCloses) {
  LanServerCon server(ports_, [&] { return current_.load(); });
  char b[8];
  EXPECT_EQ(server.Send("x", 1), -1);  // no client
  EXPECT_EQ(server.Recv(b, sizeof b), -1);
  ASSERT_EQ(server.Init(), "");
  std::vector<std::string> statuses;
  LanClientCon client("127.0.0.1", ports_.tunnel_port, [&](const std::string& t) { statuses.push_back(t); });
  std::string address, reason;
  std::thread accept([&] { EXPECT_EQ(server.Accept(&address, &reason), 1); });
  ASSERT_EQ(client.Connect(), "");
  accept.join();
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(statuses, std::vector<std::string>{"Direct connecting to VPN server..."});
  EXPECT_EQ(GetPrefString(keys::session_final_server_ip), "127.0.0.1");
  ASSERT_EQ(client.Send("hello", 5), 5);
  ASSERT_EQ(server.RecvWithin(b, sizeof b, 2000), 5);
  EXPECT_EQ(client.RecvWithin(b, sizeof b, 10), -1);  // nothing: time-out
  server.CloseClient();
  EXPECT_EQ(client.Recv(b, sizeof b), 0);
  client.Close();
  EXPECT_EQ(client.Recv(b, sizeof b), 0);
  EXPECT_FALSE(client.IsConnected());
  server.CloseAll();
  server.CloseAll();
  EXPECT_FALSE(server.has_listener());
  EXPECT_FALSE(server.has_client());
}

// The server's TrySend, the send of a thread that is not the queue's: only
// what the socket takes at once (nothing without a client, nothing once a
// client that reads nothing has filled its buffers; Windows always leaves it
// to Send), never waiting and never changing the caller's last socket error;
// what it took arrives whole and in order, ahead of what Send sends next.
TEST_F(LanLinkTest, ServerTrySendTakesOnlyWhatFitsNow) {
  LanServerCon server(ports_, [&] { return current_.load(); });
  ASSERT_EQ(server.Init(), "");
  os::SetLastSocketError(os::kWsaEintr);
  EXPECT_EQ(server.TrySend("x", 1), 0);  // no client
  EXPECT_EQ(os::LastSocketError(), os::kWsaEintr);
  LanClientCon client("127.0.0.1", ports_.tunnel_port, nullptr);
  std::string address, reason;
  std::thread accept([&] { EXPECT_EQ(server.Accept(&address, &reason), 1); });
  ASSERT_EQ(client.Connect(), "");
  accept.join();
  std::vector<uint8_t> chunk(64 * 1024);
  size_t sent = 0;
  for (int i = 0; i < 10000; ++i) {
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<uint8_t>((sent + k) % 251);
    os::SetLastSocketError(os::kWsaEintr);
    const int n = server.TrySend(chunk.data(), chunk.size());
    EXPECT_EQ(os::LastSocketError(), os::kWsaEintr);
    if (n == 0) break;
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
#ifndef _WIN32
  EXPECT_GT(sent, 0u);
#endif
  // The reader drains while Send adds a tail behind what TrySend took.
  const uint8_t tail[3] = {0xEE, 0xEF, 0xF0};
  std::vector<uint8_t> got(sent + sizeof tail);
  std::thread reader([&] {
    size_t at = 0;
    while (at < got.size()) {
      const int n = client.RecvWithin(got.data() + at, got.size() - at, 5000);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    EXPECT_EQ(at, got.size());
  });
  EXPECT_EQ(SendAll(server, tail, sizeof tail), sizeof tail);
  reader.join();
  for (size_t k = 0; k < sent; ++k) ASSERT_EQ(got[k], static_cast<uint8_t>(k % 251)) << k;
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + static_cast<std::ptrdiff_t>(sent), got.end()),
            std::vector<uint8_t>(tail, tail + sizeof tail));
  server.CloseAll();
  EXPECT_EQ(server.TrySend("x", 1), 0);  // closed
}

TEST_F(LanLinkTest, PendingConnectionsAnswerTheOpeningOrAreDropped) {
  LanServerCon server(ports_, [&] { return current_.load(); });
  server.SetOpening([] { return std::vector<uint8_t>{'o', 'p', 'e', 'n'}; }, 4, 10000);
  ASSERT_EQ(server.Init(), "");
  auto connect = [&] {
    os::SocketPtr s = os::Socket::Open(os::SocketKind::kTcp);
    os::Ipv4Endpoint to;
    os::ParseIpv4Address("127.0.0.1", &to.addr);
    to.port = Net16(ports_.tunnel_port);
    EXPECT_TRUE(s && s->Connect(to) == 0);
    return s;
  };
  std::string address, reason;
  // A full table makes room by dropping its oldest connection.
  std::vector<os::SocketPtr> silent;
  for (size_t i = 0; i < kMaxPendingConnections; ++i) silent.push_back(connect());
  os::SocketPtr late = connect();
  EXPECT_EQ(server.Accept(&address, &reason), kAcceptRetry);
  EXPECT_EQ(reason, "Authentication err: read -1");
  EXPECT_EQ(server.pending_count(), kMaxPendingConnections);
  char b[8];
  ASSERT_EQ(silent[0]->Recv(b, 4), 4);  // its opening, then the end
  EXPECT_EQ(silent[0]->Recv(b, sizeof b), 0);

  // Part of an answer, then a close: dropped with the bytes it had.
  ASSERT_EQ(silent[1]->Send("ab", 2), 2);
  silent[1]->ShutdownSend();
  EXPECT_EQ(server.Accept(&address, &reason), kAcceptRetry);
  EXPECT_EQ(reason, "Authentication err: read 2");

  // The first whole answer wins, in two parts, whatever its age.
  ASSERT_EQ(late->Send("an", 2), 2);
  std::thread rest([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    late->Send("sw", 2);
  });
  EXPECT_EQ(server.Accept(&address, &reason), 1);
  rest.join();
  EXPECT_EQ(address, "127.0.0.1");
  LanServerCon::Opening o = server.TakeOpening();
  EXPECT_EQ(std::string(o.sent.begin(), o.sent.end()), "open");
  EXPECT_EQ(std::string(o.answer.begin(), o.answer.end()), "answ");
  ASSERT_EQ(server.Send("ok", 2), 2);  // the client is the link's client
  ASSERT_EQ(late->Recv(b, 4), 4);
  ASSERT_EQ(late->Recv(b, 2), 2);
  EXPECT_EQ(std::string(b, 2), "ok");
  server.ClosePending();
  EXPECT_EQ(server.pending_count(), 0u);
  EXPECT_EQ(silent[2]->Recv(b, 4), 4);
  EXPECT_EQ(silent[2]->Recv(b, sizeof b), 0);
  server.CloseAll();
}

// The server reads ahead of the session's small asks: the stream stays whole
// and in order across both receive calls, a read-ahead that holds bytes
// answers at once, and a client never sees what the one before it left.
TEST_F(LanLinkTest, ReadAheadKeepsTheStreamAndBelongsToOneClient) {
  LanServerCon server(ports_, [&] { return current_.load(); });
  ASSERT_EQ(server.Init(), "");
  auto connect = [&](LanClientCon& client) {
    std::string address, reason;
    std::thread accept([&] { EXPECT_EQ(server.Accept(&address, &reason), 1); });
    EXPECT_EQ(client.Connect(), "");
    accept.join();
  };
  LanClientCon first("127.0.0.1", ports_.tunnel_port, nullptr);
  connect(first);
  // Several read-aheads' worth, sent while the server reads.
  std::vector<uint8_t> sent(3 * kLanReadAhead + 777);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::thread writer([&] { EXPECT_EQ(SendAll(first, sent.data(), sent.size()), sent.size()); });
  std::vector<uint8_t> got;
  uint8_t b[4096];
  for (size_t ask = 1; got.size() < sent.size(); ask = (ask + 1000) % sizeof b + 1) {
    const size_t want = std::min(ask, sent.size() - got.size());
    const int n = got.size() % 2 ? server.Recv(b, want) : server.RecvWithin(b, want, 5000);
    ASSERT_GT(n, 0);
    ASSERT_LE(static_cast<size_t>(n), want);
    got.insert(got.end(), b, b + n);
  }
  writer.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(server.RecvWithin(b, sizeof b, 10), -1);  // all taken: a time-out

  // Bytes waiting in the read-ahead answer without waiting; the rest of
  // them are the old client's and stay with it.
  ASSERT_EQ(first.Send("oldbytes", 8), 8);
  ASSERT_EQ(server.RecvWithin(b, 3, 5000), 3);
  EXPECT_EQ(std::string(b, b + 3), "old");
  ASSERT_EQ(server.RecvWithin(b, 2, 0), 2);
  EXPECT_EQ(std::string(b, b + 2), "by");
  server.CloseClient();
  EXPECT_EQ(server.Recv(b, sizeof b), -1);  // closed: the buffered "tes" is gone
  first.Close();
  LanClientCon second("127.0.0.1", ports_.tunnel_port, nullptr);
  connect(second);
  ASSERT_EQ(second.Send("new", 3), 3);
  ASSERT_EQ(server.RecvWithin(b, sizeof b, 5000), 3);
  EXPECT_EQ(std::string(b, b + 3), "new");
  second.Close();
  server.CloseAll();
}

TEST_F(LanLinkTest, TurningOffWhileAcceptWaitsGivesServerGone) {
  LanServerCon server(ports_, [&] { return current_.load(); });
  ASSERT_EQ(server.Init(), "");
  std::string address, reason;
  int result = 0;
  std::thread accept([&] { result = server.Accept(&address, &reason); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  current_ = false;
  server.CloseAll();
  accept.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(reason, "TCP server gone");
  EXPECT_EQ(address, "");
}

TEST_F(LanLinkTest, SecondBindFailsWithText) {
  LanServerCon a(ports_, [] { return true; });
  LanServerCon b(ports_, [] { return true; });
  ASSERT_EQ(a.Init(), "");
  EXPECT_EQ(b.Init().rfind("Binding Fail for VPN Server, err=", 0), 0u);
  b.CloseAll();
  a.CloseAll();
}

TEST(AcceptErrorTest, PeerCausedErrorsAreTransient) {
  EXPECT_TRUE(IsTransientAcceptError(os::kWsaEconnaborted));
  EXPECT_TRUE(IsTransientAcceptError(os::kWsaEconnreset));
  EXPECT_TRUE(IsTransientAcceptError(os::kWsaEmfile));
  EXPECT_FALSE(IsTransientAcceptError(os::kWsaEnotsock));
  EXPECT_FALSE(IsTransientAcceptError(os::kWsaEinval));
}

// Sends a datagram of `size` bytes to the beacon from a socket bound to
// `from_port` (0: any) and returns the length of the answer (-1: none).
int Probe(uint16_t beacon_port, size_t size, uint16_t from_port = 0) {
  os::SocketPtr s = os::Socket::Open(os::SocketKind::kUdp);
  os::Ipv4Endpoint local;
  os::ParseIpv4Address("127.0.0.1", &local.addr);
  local.port = Net16(from_port);
  if (!s || s->Bind(local) != 0) return -2;
  os::Ipv4Endpoint to;
  os::ParseIpv4Address("127.0.0.1", &to.addr);
  to.port = Net16(beacon_port);
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
  s->SendTo(data.data(), data.size(), to);
  if (s->Wait(os::kReadable, 300) <= 0) return -1;
  uint8_t back[128];
  os::Ipv4Endpoint from;
  const int n = s->RecvFrom(back, sizeof back, &from);
  if (n == 64 && std::memcmp(back, data.data(), 64) != 0) return -3;
  return n;
}

TEST_F(LanLinkTest, BeaconEchoesOnly64BytesFromOtherHosts) {
  auto beacon = std::make_shared<BeaconSocket>();
  // The test's loopback sender stands in for another host.
  auto thread = std::make_shared<ListenerThread>(
      beacon, ports_.beacon_port, ports_.bind_address, [&] { return current_.load(); }, [](uint32_t) { return false; });
  std::weak_ptr<ListenerThread> weak = thread;
  ASSERT_NE(CThread::Start(thread), 0u);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && !thread->bound(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return thread->bound();
  }());
  thread.reset();
  EXPECT_EQ(Probe(ports_.beacon_port, 64), 64);
  EXPECT_EQ(Probe(ports_.beacon_port, 63), -1);
  EXPECT_EQ(Probe(ports_.beacon_port, 65), -1);
  beacon->Close();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(weak.expired());
}

TEST_F(LanLinkTest, BeaconIgnoresOwnHostAndBeaconPort) {
  EXPECT_TRUE(IsOwnHostAddress(0x0100007F));  // 127.0.0.1
  auto beacon = std::make_shared<BeaconSocket>();
  auto thread = std::make_shared<ListenerThread>(beacon, ports_.beacon_port, ports_.bind_address,
                                                 [&] { return current_.load(); });
  ListenerThread* raw = thread.get();
  ASSERT_NE(CThread::Start(thread), 0u);
  for (int i = 0; i < 500 && !raw->bound(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(Probe(ports_.beacon_port, 64), -1);  // loopback is this host
  beacon->Close();
}

TEST_F(LanLinkTest, InitStartsBeaconOnlyWithAutoLan) {
  {
    LanServerCon server(ports_, [] { return true; });
    ASSERT_EQ(server.Init(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.beacon()->socket.empty());
    server.CloseAll();
  }
  SetPrefInt(keys::feature_auto_lan, 1);
  LanServerCon server(ports_, [] { return true; });
  ASSERT_EQ(server.Init(), "");
  for (int i = 0; i < 500 && server.beacon()->socket.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(server.beacon()->socket.empty());
  server.CloseAll();
  EXPECT_TRUE(server.beacon()->socket.empty());
}

}  // namespace
}  // namespace zr
