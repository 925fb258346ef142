// The WAN links against the double's WAN services (tests/cloud/wan_double.py,
// an independent Python implementation of the cloud link, the address
// servers and the relay) on 127.0.0.1/127.0.0.2: a server waits on its cloud
// link, a client connects through its own, both punch and open a UDT
// rendezvous, or both go through the relay; bytes cross intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/config/deployment.h"
#include "engine/core/net.h"
#include "engine/core/random.h"
#include "engine/crypto/base64.h"
#include "engine/store/pair_list.h"
#include "engine/store/prefs.h"
#include "engine/wan/cloud_link.h"
#include "engine/wan/cloud_messages.h"
#include "engine/wan/udt_congestion.h"
#include "engine/wan/wan_links.h"
#include "zr/os/clock.h"

#if defined(ZR_HAVE_UDT)
#include <udt/udt.h>
#endif

namespace zr {
namespace {

constexpr int32_t kPairId = 4711;

// The decimal number right after `key` in a JSON text, 0 when there is none.
int NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + key.size());
}

class WanDouble {
 public:
  std::string Start(const std::string& key_hex, uint32_t marker) {
    const char* src = std::getenv("ZORVANE_TEST_SOURCE");
    const std::string script = std::string(src ? src : "/work/main") + "/tests/cloud/wan_double.py";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return "pipe";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      char marker_text[16];
      std::snprintf(marker_text, sizeof marker_text, "%u", marker);
      execl("/usr/bin/python3", "python3", script.c_str(), "--key", key_hex.c_str(), "--marker", marker_text,
            (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[1024] = {};
    if (!f || !std::fgets(line, sizeof line, f)) return "no ready line";
    fclose(f);
    ready_ = line;
    return "";
  }
  ~WanDouble() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Port(const std::string& name) const { return NumberAfter(ready_, "\"" + name + "\": "); }
  // One JSON command on the line control; the answer line.
  std::string Control(const std::string& json) const {
    auto s = os::Socket::Open(os::SocketKind::kTcp);
    uint32_t lo = 0;
    os::ParseIpv4Address("127.0.0.1", &lo);
    if (!s || ConnectWithTimeout(*s, MakeEndpoint(lo, uint16_t(Port("wan_control_port"))), 2000) != 0) return "";
    const std::string line = json + "\n";
    s->Send(line.data(), line.size());
    std::string answer;
    char c;
    s->SetRecvTimeoutMs(20000);
    while (s->Recv(&c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string ready_;
};

std::string Hex(const std::array<uint8_t, 16>& b) {
  std::string s;
  char t[3];
  for (uint8_t x : b) {
    std::snprintf(t, sizeof t, "%02x", x);
    s += t;
  }
  return s;
}

class WanLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::filesystem::temp_directory_path() / ("zr-wan-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_);
    setenv("ZORVANE_ROOT", root_.c_str(), 1);
    Deployment d;
    d.cloud_host = "cloud.test";
    for (int i = 0; i < 16; ++i) d.builtin_key[size_t(i)] = uint8_t(0x30 + i);
    d.peer_check_marker = 0x5A3C1E0F;
    d.web_site = "https://www.example.test";
    d.cloud_domain = "cloud.example.test";
    d.link_host_name = "link-0123456789ab.test";
    OverrideDeployment(d);
    dbl_ = new WanDouble();
    ASSERT_EQ(dbl_->Start(Hex(d.builtin_key), d.peer_check_marker), "");
    WanSettings w;
    w.cloud_link_port = uint16_t(dbl_->Port("link_port"));
    w.address_server_port = uint16_t(dbl_->Port("address_port"));
    os::ParseIpv4Address("127.0.0.1", &w.bind_address);
    w.udt_connect_timeout_ms = 10000;
    SetWanSettings(w);
  }
  static void TearDownTestSuite() {
    delete dbl_;
    dbl_ = nullptr;
    OverrideDeployment(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void SetUp() override {
    server_key_ = RandomBlock16();
    client_key_ = RandomBlock16();
    ASSERT_TRUE(ServerPairList().Load(keys::pref_svr_paired_clients));
    const auto pk = RandomBlock16();
    ASSERT_NE(ServerPairList().Add(kPairId, EncodeModifiedBase64(pk.data(), 16), "client", "cliHwId"), nullptr);
    ASSERT_NE(dbl_->Control(R"({"cmd":"seed_server","pair_ids":[4711],"session_key":")" + Hex(server_key_) + "\"}"),
              "");
    const std::string con =
        dbl_->Control(R"({"cmd":"seed_connection","pair_id":4711,"session_key":")" + Hex(client_key_) + "\"}");
    con_id_ = NumberAfter(con, "\"con_id\": ");
    ASSERT_GT(con_id_, 0) << con;
    SetPrefInt(keys::pref_cli_selected_pair_id, kPairId);
    SetPrefString(keys::session_cli_session_key_base, EncodeModifiedBase64(client_key_.data(), 16));
    SetPrefString(keys::session_cli_ice_server_address, "127.0.0.1");
    SetPrefInt(keys::session_con_id, con_id_);
    SetPrefString(keys::session_ping1, "127.0.0.1");
    SetPrefString(keys::session_ping2, "127.0.0.2");
    SetPrefString(keys::pref_debug_code, "");
  }

  WanServerEnv Env() {
    WanServerEnv env;
    const std::string key = EncodeModifiedBase64(server_key_.data(), 16);
    env.session_key_b64 = [key] { return key; };
    env.link_address = [] { return std::string("127.0.0.1"); };
    env.start_restarter = [this] { restarts_++; };
    return env;
  }

  // Runs a server Accept beside a client Connect; both results.
  struct Outcome {
    std::string client_error;
    int accept = -5;
    std::string address, reason;
  };
  Outcome Run(WanServerCon& server, WanClientCon& client) {
    Outcome o;
    std::thread t([&] { o.accept = server.Accept(&o.address, &o.reason); });
    o.client_error = client.Connect();
    t.join();
    return o;
  }

  static void ExpectBytesCross(IClientCon& client, ICon& server) {
    std::vector<uint8_t> data(300000);
    RandomBytes(data.size(), data.data());
    std::thread sender([&] { EXPECT_EQ(client.Send(data.data(), data.size()), int(data.size())); });
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(65536);
    while (got.size() < data.size()) {
      const int n = server.RecvWithin(buf.data(), buf.size(), 10000);
      ASSERT_GT(n, 0);
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    sender.join();
    EXPECT_TRUE(got == data);
    const char back[] = "pong";
    EXPECT_EQ(server.Send(back, 4), 4);
    char in[8] = {};
    int have = 0;
    while (have < 4) {
      const int n = client.RecvWithin(in + have, 4 - size_t(have), 10000);
      ASSERT_GT(n, 0);
      have += n;
    }
    EXPECT_EQ(std::string(in, 4), "pong");
  }

  static inline std::filesystem::path root_;
  static inline WanDouble* dbl_ = nullptr;
  std::array<uint8_t, 16> server_key_{}, client_key_{};
  int con_id_ = 0;
  std::atomic<int> restarts_{0};
};

TEST_F(WanLoopback, PunchedUdtLinkCarriesTheStream) {
  WanServerCon server(Env());
  ASSERT_EQ(server.Init(), "");
  WanClientCon client;
  const Outcome o = Run(server, client);
  ASSERT_EQ(o.client_error, "");
  ASSERT_EQ(o.accept, con_id_) << o.reason;
  EXPECT_EQ(server.connection_id(), uint32_t(con_id_));
  EXPECT_EQ(o.address, "127.0.0.1");
  EXPECT_FALSE(client.relayed());
  ASSERT_GT(client.udt(), 0);
  EXPECT_EQ(GetPrefString(keys::session_final_server_ip), "127.0.0.1");
  UdtPerf perf;
  ASSERT_TRUE(UdtPerfmon(client.udt(), &perf));
  EXPECT_EQ(perf.congestion_window, int(kUdtInitialWindow));
  ExpectBytesCross(client, server);
  EXPECT_TRUE(server.AfterSession(""));
  server.CloseAll();
  client.Close();
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(WanLoopback, RelayWhenTheCloudSaysSoAndSplitRequestsAreReadWhole) {
  dbl_->Control(R"({"cmd":"knob","request":"cloud_peer","mode":"relay"})");
  dbl_->Control(R"({"cmd":"knob","request":"cloud_wait","mode":"split"})");
  WanServerCon server(Env());
  ASSERT_EQ(server.Init(), "");
  WanClientCon client;
  const Outcome o = Run(server, client);
  ASSERT_EQ(o.client_error, "");
  ASSERT_EQ(o.accept, con_id_) << o.reason;
  EXPECT_TRUE(client.relayed());
  EXPECT_TRUE(server.relayed());
  EXPECT_EQ(GetPrefInt(keys::session_tunnel_server_id), 1);
  ExpectBytesCross(client, server);
  // The relay's error texts name the relay socket.
  EXPECT_EQ(client.ErrorText().rfind("TUN", 0), 0u);
  server.CloseAll();
  client.Close();
}

TEST_F(WanLoopback, UnknownTokenIsSkippedAndTheServerKeepsWaiting) {
  dbl_->Control(R"({"cmd":"knob","request":"cloud_wait","mode":"wrong_token"})");
  WanServerCon server(Env());
  ASSERT_EQ(server.Init(), "");
  WanClientCon client;
  const Outcome o = Run(server, client);
  EXPECT_EQ(o.client_error, "");
  EXPECT_EQ(o.accept, con_id_) << o.reason;
  server.CloseAll();
  client.Close();
}

TEST_F(WanLoopback, RelayWithAnotherConnectionIdIsRefused) {
  dbl_->Control(R"({"cmd":"knob","request":"cloud_peer","mode":"relay"})");
  dbl_->Control(R"({"cmd":"knob","request":"relay","mode":"wrong_id","count":2})");
  WanServerCon server(Env());
  ASSERT_EQ(server.Init(), "");
  WanClientCon client;
  const Outcome o = Run(server, client);
  EXPECT_EQ(o.client_error.rfind("Relay connection failed. Err=", 0), 0u) << o.client_error;
  EXPECT_EQ(o.accept, 0);
  EXPECT_EQ(o.reason.rfind("Relay connection failed. Err=", 0), 0u) << o.reason;
  EXPECT_FALSE(client.IsConnected());
  server.CloseAll();
}

TEST_F(WanLoopback, CloudStatusOneAndErrorTexts) {
  dbl_->Control(R"({"cmd":"knob","request":"cloud_peer","mode":"status","code":1})");
  WanServerCon server(Env());
  ASSERT_EQ(server.Init(), "");
  WanClientCon client;
  const Outcome o = Run(server, client);
  EXPECT_EQ(o.client_error, "Relay server needed but not running.");
  EXPECT_EQ(o.accept, 0);
  EXPECT_EQ(o.reason, "Relay server needed but not running.");
  EXPECT_TRUE(server.AfterSession(o.reason));
  server.CloseAll();
}

struct NatCase {
  const char* knob;  // JSON of the knob, "" for none
  NatResult want;
  bool public_fields;
};

class NatCheck : public WanLoopback, public ::testing::WithParamInterface<NatCase> {};

TEST_P(NatCheck, Verdicts) {
  if (*GetParam().knob) dbl_->Control(GetParam().knob);
  CloudConnectInfo info;
  os::SocketPtr udp;
  std::string reason;
  const uint64_t start = os::TickCount64();
  ASSERT_EQ(CheckNat(&info, &udp, &reason), 1) << reason;
  ASSERT_TRUE(udp);
  EXPECT_EQ(info.nat, GetParam().want);
  EXPECT_EQ(info.public_address != 0, GetParam().public_fields);
  EXPECT_GE(info.local_port, 2111);
  EXPECT_LE(info.local_port, 2999);
  if (GetParam().want == NatResult::kQueryFailed && std::string(GetParam().knob).find("silent") != std::string::npos) {
    EXPECT_GE(os::TickCount64() - start, 4500u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wan, NatCheck,
    ::testing::Values(NatCase{"", NatResult::kOpen, true},
                      NatCase{R"({"cmd":"knob","request":"address_server2","mode":"port","value":"3"})",
                              NatResult::kSymmetricPort, false},
                      NatCase{R"({"cmd":"knob","request":"address_server2","mode":"address","value":"10.9.9.9"})",
                              NatResult::kSymmetricAddress, false},
                      NatCase{R"({"cmd":"knob","request":"address_server1","mode":"short"})", NatResult::kQueryFailed,
                              false},
                      NatCase{R"({"cmd":"knob","request":"address_server1","mode":"silent","count":0})",
                              NatResult::kQueryFailed, false}));

TEST_F(WanLoopback, NoAddressServersMeansNoSocket) {
  SetPrefString(keys::session_ping2, "");
  CloudConnectInfo info;
  os::SocketPtr udp;
  std::string reason;
  EXPECT_EQ(CheckNat(&info, &udp, &reason), 0);
  EXPECT_FALSE(udp);
  EXPECT_EQ(info.nat, NatResult::kNoAddressServers);
}

TEST_F(WanLoopback, StopDuringTheWaitEndsAcceptWithoutRestart) {
  WanServerCon server(Env());
  ASSERT_EQ(server.Init(), "");
  std::string address, reason;
  std::thread stopper([&] {
    os::SleepMs(300);
    server.CloseAll();
  });
  EXPECT_EQ(server.Accept(&address, &reason), kAcceptStop);
  stopper.join();
  EXPECT_EQ(restarts_.load(), 0);
}

}  // namespace
}  // namespace zr

namespace zr {
namespace {

// Our UDT settings and congestion control against a plain UDT 4.11 peer
// with the library's own congestion control, over two punched-style sockets.
// Two loopback UDP sockets, punched-style, and a UDT connection over them:
// ours (our settings and congestion control) in `a`, a plain UDT peer with
// the library's own in `b`.
struct UdtPair {
  os::SocketField a, b;
  UdtField ours;
  UdtSocket u = 0, plain = 0;

  void Connect() {
    uint32_t lo = 0;
    os::ParseIpv4Address("127.0.0.1", &lo);
    uint16_t pa = 0, pb = 0;
    for (auto* f : {&a, &b}) {
      auto s = os::Socket::Open(os::SocketKind::kUdp);
      ASSERT_TRUE(s);
      ASSERT_EQ(s->Bind(MakeEndpoint(lo, 0)), 0);
      os::Ipv4Endpoint local;
      s->GetLocal(&local);
      (f == &a ? pa : pb) = EndpointPort(local);
      f->Set(s);
    }
    int err_a = 0, err_b = 0;
    std::thread t([&] { plain = CreatePlainUdtRendezvous(b, lo, pa, &err_b); });
    u = CreateUdtConnection(a, lo, pb, &ours, nullptr, &err_a);
    t.join();
    ASSERT_GT(u, 0) << err_a;
    ASSERT_GT(plain, 0) << err_b;
  }
  ~UdtPair() {
    ours.Close();
    UdtField p;
    p.Set(plain);
    p.Close();
  }
};

TEST(UdtInterop, PlainPeerAndOurCongestionControl) {
  UdtPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Connect());
  const UdtSocket u = pair.u, plain = pair.plain;
  EXPECT_TRUE(pair.a.empty());  // the UDP socket is UDT's now
  UdtPerf perf;
  ASSERT_TRUE(UdtPerfmon(u, &perf));
  EXPECT_EQ(perf.congestion_window, int(kUdtInitialWindow));
  ASSERT_TRUE(UdtPerfmon(plain, &perf));
  EXPECT_EQ(perf.congestion_window, 16);  // the library's own
  std::vector<uint8_t> data(1 << 20);
  RandomBytes(data.size(), data.data());
  std::thread sender([&] { EXPECT_EQ(UdtSendAll(u, data.data(), int(data.size())), int(data.size())); });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < data.size()) {
    const int n = UdtRecv(plain, buf.data(), int(buf.size()), 10000);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  sender.join();
  EXPECT_TRUE(got == data);
}

#if defined(ZR_HAVE_UDT)
// A transfer fed through slow start a window per step arrives whole, in
// order, and leaves the feed over once the control has set its pace; the
// rest of a connection's sends then go without the feed's waits.
TEST(UdtInterop, SlowStartFeedDeliversEverythingAndEnds) {
  UdtPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Connect());
  std::vector<uint8_t> data(6 << 20);
  RandomBytes(data.size(), data.data());
  UdtStartFeed feed;
  std::thread sender([&] {
    for (size_t at = 0; at < data.size(); at += 32768)
      ASSERT_EQ(UdtSendAll(pair.u, data.data() + at, 32768, &feed), 32768);
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < data.size()) {
    const int n = UdtRecv(pair.plain, buf.data(), int(buf.size()), 10000);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  sender.join();
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(feed.over());
  UdtPerf perf;
  ASSERT_TRUE(UdtPerfmon(pair.u, &perf));
  EXPECT_NE(perf.send_period_us, UdtStartFeed::kSlowStartPeriodUs);
}

// Fills both send buffers (the peer reads nothing): sends without blocking
// until UDT has refused for 300 ms.
void FillSendBuffers(UdtSocket u) {
  bool sync = false;
  ASSERT_EQ(UDT::setsockopt(u, 0, UDT_SNDSYN, &sync, sizeof sync), 0);
  std::vector<char> chunk(65536, 'z');
  uint64_t refused_since = 0;
  for (const uint64_t end = os::SystemTickCount64() + 10000; os::SystemTickCount64() < end;) {
    if (UDT::send(u, chunk.data(), int(chunk.size()), 0) > 0) {
      refused_since = 0;
      continue;
    }
    const uint64_t now = os::SystemTickCount64();
    if (refused_since == 0) refused_since = now;
    if (now - refused_since >= 300) break;
    os::SleepMs(10);
  }
  ASSERT_NE(refused_since, 0u) << "the buffers never filled";
  sync = true;
  ASSERT_EQ(UDT::setsockopt(u, 0, UDT_SNDSYN, &sync, sizeof sync), 0);
}

// The send loop waits until UDT has room for the whole remainder, so the
// room it reads must be what UDT::send takes. The reader holds back until
// both buffers are full, then reads a little: with nothing else moving, the
// room that frees is exactly what one send takes.
TEST(UdtInterop, SendRoomIsWhatOneSendTakes) {
  UdtPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Connect());
  const UdtSocket u = pair.u, plain = pair.plain;
  const int empty_room = UdtSendRoom(u);
  EXPECT_GT(empty_room, 512 * 1024);  // the 1 MB buffer in whole packets

  ASSERT_NO_FATAL_FAILURE(FillSendBuffers(u));
  bool sync = false;  // the sends below take what room there is and return
  ASSERT_EQ(UDT::setsockopt(u, 0, UDT_SNDSYN, &sync, sizeof sync), 0);
  EXPECT_EQ(UdtSendRoom(u), 0);

  std::vector<uint8_t> buf(65536);
  for (int read = 0; read < 200000;) {
    const int n = UdtRecv(plain, buf.data(), int(std::min<size_t>(buf.size(), 200000 - read)), 5000);
    ASSERT_GT(n, 0);
    read += n;
  }
  // The freed room moves to the sender once the reader's window is known.
  int room = -1;
  for (int i = 0; i < 100; ++i) {
    os::SleepMs(50);
    const int now = UdtSendRoom(u);
    if (now > 0 && now == room) break;
    room = now;
  }
  ASSERT_GT(room, 0);
  EXPECT_LT(room, empty_room);
  // One send takes all the room there is: what was free when asked, and
  // whatever acknowledgements freed since (they keep coming while the
  // sender learns the reader's window).
  std::vector<char> big(2 << 20, 'y');
  const int sent = UDT::send(u, big.data(), int(big.size()), 0);
  EXPECT_GE(sent, room);
  EXPECT_LT(sent, int(big.size()));
  // The reader still holds a full buffer, so the room cannot be back to empty.
  EXPECT_LT(UdtSendRoom(u), empty_room);
}

// A send waiting for room in a full buffer ends, with a failure, when the
// link is closed on another thread (a stop) or when the peer goes; it never
// waits on for room that cannot come.
TEST(UdtInterop, AWaitingSendEndsWhenTheLinkOrThePeerGoes) {
  for (const bool close_ours : {true, false}) {
    SCOPED_TRACE(close_ours ? "our link closed" : "the peer closed");
    UdtPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Connect());
    ASSERT_NO_FATAL_FAILURE(FillSendBuffers(pair.u));
    std::atomic<int> result{1};
    std::atomic<bool> returned{false};
    std::vector<uint8_t> data(100000, 7);
    std::thread sender([&] {
      result = UdtSendAll(pair.u, data.data(), int(data.size()));
      returned = true;
    });
    os::SleepMs(300);
    EXPECT_FALSE(returned.load());  // still waiting: there is no room
    if (close_ours) {
      pair.ours.Close();
    } else {
      UdtField peer;
      peer.Set(pair.plain);
      pair.plain = 0;
      peer.Close();
    }
    for (int i = 0; i < 300 && !returned.load(); ++i) os::SleepMs(100);
    EXPECT_TRUE(returned.load()) << "the send still waits 30 s after the close";
    if (!returned.load()) pair.ours.Close();  // let the thread end before the test does
    sender.join();
    EXPECT_LE(result.load(), 0);
  }
}
#endif

// A stop during the rendezvous ends it promptly, long before UDT's 30 s.
TEST(UdtInterop, CancelledRendezvousEndsPromptly) {
  uint32_t lo = 0;
  os::ParseIpv4Address("127.0.0.1", &lo);
  os::SocketField a;
  auto s = os::Socket::Open(os::SocketKind::kUdp);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Bind(MakeEndpoint(lo, 0)), 0);
  a.Set(s);
  std::atomic<bool> cancel{false};
  UdtField field;
  std::thread stopper([&] {
    os::SleepMs(300);
    cancel = true;
  });
  const uint64_t start = os::TickCount64();
  int err = 0;
  EXPECT_EQ(CreateUdtConnection(a, lo, 9, &field, &cancel, &err), 0);
  stopper.join();
  EXPECT_LT(os::TickCount64() - start, 2000u);
  EXPECT_NE(err, 0);
  EXPECT_TRUE(field.empty());
  EXPECT_FALSE(a.empty());  // still ours on failure
}

// The peer here probes once, has stopped probing (it took one of our probes
// first) and loses the first reply it is sent: it must still get one, or it
// would wait for the rest of its time-out while our side went on.
TEST(WanPunch, APeerThatLosesOneReplyStillGetsOne) {
  os::Ipv4Endpoint loopback;
  loopback.addr = htonl(INADDR_LOOPBACK);
  os::SocketField ours(os::Socket::Open(os::SocketKind::kUdp));
  std::shared_ptr<os::Socket> peer = os::Socket::Open(os::SocketKind::kUdp);
  ASSERT_TRUE(ours.Get() && peer);
  ASSERT_EQ(ours.Get()->Bind(loopback), 0);
  ASSERT_EQ(peer->Bind(loopback), 0);
  os::Ipv4Endpoint our_end, peer_end;
  ASSERT_EQ(ours.Get()->GetLocal(&our_end), 0);
  ASSERT_EQ(peer->GetLocal(&peer_end), 0);
  peer->SetRecvTimeoutMs(2000);

  int replies = 0;
  std::thread peer_side([&] {
    const auto probe = BuildProbe(0, our_end.addr, our_end.port, 77);
    peer->SendTo(probe.data(), probe.size(), our_end);
    uint8_t buf[kHolePunchProbeSize];
    os::Ipv4Endpoint from;
    // Our probes (one per second) and replies arrive; the first reply is lost.
    while (peer->RecvFrom(buf, sizeof buf, &from) == int(sizeof buf)) {
      auto p = ParseHolePunchProbe(buf, sizeof buf);
      if (!p || !p->reply) continue;
      if (++replies == 2) break;
    }
    const auto reply = BuildProbeReply(from.addr, from.port);
    peer->SendTo(reply.data(), reply.size(), our_end);
  });
  PunchResult result;
  const bool punched = PunchUdpHole(ours, peer_end.addr, EndpointPort(peer_end), 0, 0, 0, 3000, &result);
  peer_side.join();
  EXPECT_TRUE(punched);
  EXPECT_EQ(replies, 2) << "the peer got no reply after losing the first";
  EXPECT_EQ(result.token, 77u);
  EXPECT_EQ(result.address, peer_end.addr);
}

}  // namespace
}  // namespace zr
