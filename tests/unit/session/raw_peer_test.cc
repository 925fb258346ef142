// The server against raw sockets: a silent peer, a garbage peer and a peer
// that resets are dropped and the next client is served; the speed-test
// answer counted record by record (and its bound); speed requests from a
// client that never reads stay within the client queue's mark.
#include <gtest/gtest.h>

#include <fstream>

#include "session_env.h"

#include "engine/config/deployment.h"
#include "engine/proto/record_reader.h"
#include "engine/proto/socket_link.h"

namespace zr::test {
namespace {

os::SocketPtr ConnectRaw() {
  os::SocketPtr s = os::Socket::Open(os::SocketKind::kTcp);
  os::Ipv4Endpoint to;
  os::ParseIpv4Address("127.0.0.1", &to.addr);
  const uint16_t port = GetLanPorts().tunnel_port;
  to.port = static_cast<uint16_t>((port >> 8) | (port << 8));
  if (!s || s->Connect(to) != 0) return nullptr;
  return s;
}

class PeerEnv : public ClientHandshakeEnv {
 public:
  void ShowStatus(const std::string&) override {}
  std::string UserSidText() override { return ""; }
  bool HasDebugToken(std::string_view) override { return false; }
  std::string ConnectLink() override { return ""; }
  void CloseLink() override {}
};

// Counts the records of each type a raw client receives.
class CountingSink : public RecordSink {
 public:
  bool OnRecord(const RecordHeader& h, const uint8_t*, size_t length) override {
    if (h.type == 32) ++fillers;
    if (h.type == 33) {
      ++ends;
      end_n = h.arg1;
      end_tick = h.arg2;
    }
    if (length != kSpeedPayloadSize && (h.type == 32 || h.type == 33)) ++bad_length;
    return true;
  }
  int fillers = 0, ends = 0, bad_length = 0;
  uint32_t end_n = 0, end_tick = 0;
};

// The process's resident bytes from /proc; 0 where there is none.
size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  if (!(f >> pages >> resident)) return 0;
  return resident * 4096;
}

bool SendEvery(os::Socket& s, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = s.Send(bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

using RawPeerTest = SessionTest;

TEST_F(RawPeerTest, SilentGarbageAndResettingPeersAreDroppedAndNextClientServed) {
  ServerConOptions o = ServerOptions();
  o.handshake_timeout_ms = 300;
  StartVpnServer(o, hooks_);
  ASSERT_TRUE(rec_.WaitHas("server_state:"));

  // Silent: connected, says nothing; the handshake gives up.
  os::SocketPtr silent = ConnectRaw();
  ASSERT_TRUE(silent);
  ASSERT_TRUE(rec_.WaitHas("client_gone:Authentication err: read -1", 3000)) << rec_.Dump();

  // Garbage: 128 bytes that no key deciphers.
  os::SocketPtr garbage = ConnectRaw();
  ASSERT_TRUE(garbage);
  std::vector<uint8_t> junk(128, 0x5A);
  ASSERT_EQ(garbage->Send(junk.data(), junk.size()), 128);
  ASSERT_TRUE(rec_.WaitHas("client_gone:Authentication err: client info corruption received.", 3000)) << rec_.Dump();

  // Reset: connects and closes at once.
  {
    os::SocketPtr reset = ConnectRaw();
    ASSERT_TRUE(reset);
  }
  ASSERT_TRUE(rec_.WaitCount("client_gone:", 3, 3000)) << rec_.Dump();
  EXPECT_EQ(rec_.Count("turn_off:"), 0);

  std::shared_ptr<ClientCon> client = StartClient();
  ASSERT_TRUE(rec_.WaitHas("client_on:Laptop")) << rec_.Dump();
  // The rejected peers were never connected clients of a pairing: no reports.
  EXPECT_EQ(rec_.Count("report:"), 0) << rec_.Dump();
}

TEST_F(RawPeerTest, GarbageAfterTheHandshakeEndsOnlyThatClient) {
  StartServer();
  os::SocketPtr s = ConnectRaw();
  ASSERT_TRUE(s);
  SocketByteLink link(s);
  PeerEnv env;
  ClientHandshakeParams p;
  p.pairing_key = pair_key_;
  p.device_id = "CliDev1";
  GcmContext send, recv;
  p.peer_check.marker = PeerCheckMarker(&p.peer_check.error);
  ASSERT_EQ(RunClientHandshake(link, env, p, &send, &recv).error, "");
  ASSERT_TRUE(rec_.WaitHas("client_on:Laptop"));
  // A header with a negative payload length is a protocol error.
  std::vector<uint8_t> bad = MakeControlRecord(RecordDirection::kClientToServer, TunnelRecordType::kKeepAlive);
  bad[16] = bad[17] = bad[18] = bad[19] = 0xFF;
  ASSERT_EQ(s->Send(bad.data(), bad.size()), static_cast<int>(bad.size()));
  ASSERT_TRUE(rec_.WaitHas("client_gone:Connection closed: Laptop")) << rec_.Dump();
  EXPECT_EQ(rec_.Count("report:"), 1);
  std::shared_ptr<ClientCon> client = StartClient();
  ASSERT_TRUE(rec_.WaitCount("client_on:Laptop", 2)) << rec_.Dump();
}

TEST_F(RawPeerTest, SpeedTestAnswerCountsAndBound) {
  struct Case {
    uint32_t n;
    int fillers;
    uint32_t end_n;
  };
  const Case cases[] = {{128, 127, 128}, {1, 0, 1}, {0, 0, 1}, {100000, 2047, 2048}, {0xFFFFFFFFu, 0, 1}};
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    os::SocketPtr s = ConnectRaw();
    ASSERT_TRUE(s);
    SocketByteLink link(s);
    PeerEnv env;
    ClientHandshakeParams p;
    p.pairing_key = pair_key_;
    p.device_id = "CliDev1";
    GcmContext send, recv;
    p.peer_check.marker = PeerCheckMarker(&p.peer_check.error);
    ASSERT_EQ(RunClientHandshake(link, env, p, &send, &recv).error, "");
    std::vector<uint8_t> req =
        MakeControlRecord(RecordDirection::kClientToServer, TunnelRecordType::kSpeedRequest, c.n, 0xC0FFEE);
    ASSERT_EQ(s->Send(req.data(), req.size()), static_cast<int>(req.size()));
    RecordReader reader(ReaderRole::kClient);
    CountingSink sink;
    while (sink.ends == 0) {
      const int n = link.Recv(reader.ReceiveBuffer(), reader.ReceiveSize(), 3000);
      ASSERT_GT(n, 0);
      ASSERT_EQ(reader.Commit(static_cast<size_t>(n), sink), ReadStatus::kRunning);
    }
    EXPECT_EQ(sink.fillers, c.fillers);
    EXPECT_EQ(sink.end_n, c.end_n);
    EXPECT_EQ(sink.end_tick, 0xC0FFEEu);
    EXPECT_EQ(sink.bad_length, 0);
    s->Shutdown();
    ASSERT_TRUE(WaitFor([] {
      std::shared_ptr<ServerCon> srv = CurrentServer().Get();
      return srv && srv->state() == 2;
    }));
  }
}

TEST_F(RawPeerTest, SpeedRequestsFromAClientThatNeverReadsStayWithinTheQueueMark) {
  StartServer();
  os::SocketPtr s = ConnectRaw();
  ASSERT_TRUE(s);
  SocketByteLink link(s);
  PeerEnv env;
  ClientHandshakeParams p;
  p.pairing_key = pair_key_;
  p.device_id = "CliDev1";
  GcmContext send, recv;
  p.peer_check.marker = PeerCheckMarker(&p.peer_check.error);
  ASSERT_EQ(RunClientHandshake(link, env, p, &send, &recv).error, "");
  ASSERT_TRUE(rec_.WaitHas("client_on:Laptop"));
  const size_t before = ResidentBytes();

  // 1,000 requests for the largest answer (2 MB each), then a data packet:
  // once the gateway has that, the reader has handled every request.
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < 1000; ++i) {
    std::vector<uint8_t> r =
        MakeControlRecord(RecordDirection::kClientToServer, TunnelRecordType::kSpeedRequest, 2048, i);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  const std::string marker = "after the requests";
  std::vector<uint8_t> data(kRecordHeaderSize + kMaxDataPayload);
  const size_t size =
      WriteDataRecord(RecordDirection::kClientToServer, &send, 0, reinterpret_cast<const uint8_t*>(marker.data()),
                      marker.size(), data.data(), data.size());
  ASSERT_GT(size, 0u);
  bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
  ASSERT_TRUE(SendEvery(*s, bytes));
  ASSERT_TRUE(rec_.WaitHas("gateway_packet:" + marker, 10000)) << rec_.Dump();

  std::shared_ptr<WriteClientQueue> q = CurrentClientQueue().Get();
  ASSERT_TRUE(q);
  EXPECT_LE(q->queued_bytes(), q->high_water() + kRecordHeaderSize + kSpeedPayloadSize);
  if (before != 0) {
    EXPECT_LT(ResidentBytes(), before + (64u << 20));
  }
  q.reset();

  // The client goes; the next one is served.
  s->Shutdown();
  s.reset();
  ASSERT_TRUE(WaitFor([] {
    std::shared_ptr<ServerCon> srv = CurrentServer().Get();
    return srv && srv->state() == 2;
  }));
  std::shared_ptr<ClientCon> client = StartClient();
  ASSERT_TRUE(rec_.WaitCount("client_on:Laptop", 2)) << rec_.Dump();
}

}  // namespace
}  // namespace zr::test
