// Fixture of the session tests: a private store and deployment, recording
// fakes for every seam, LAN ports on a free loopback port, and helpers that
// start a server and a client paired with each other.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/base64.h"
#include "engine/link/link.h"
#include "engine/proto/tunnel_addresses.h"
#include "engine/session/client_con.h"
#include "engine/session/seams.h"
#include "engine/session/server_con.h"
#include "engine/store/pair_list.h"
#include "engine/store/prefs.h"
#include "unit/proto/test_deployment.h"
#include "unit/store/store_env.h"
#include "zr/os/socket.h"

namespace zr::test {

// Polls pred every 2 ms on the steady clock, so a change of the wall clock cannot shorten or
// stretch the wait. The call after the loop gives a condition that came true during the last sleep
// one more chance, and with ms at 0 pred is still tried once.
inline bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Every call of every seam, as "name:text" lines.
class Recorder {
 public:
  // The fakes add lines from the session threads while the test thread reads them, so every access
  // to lines_ holds m_.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(line);
  }
  // Returns a copy, so a test can walk the lines without the lock while sessions go on adding.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  // Matches by prefix: "report:" counts reports of any text, and "client_state:2" would count
  // "client_state:20" too. A line shorter than the prefix does not match.
  int Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const std::string& l : lines_) n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  // Matches the whole line, unlike Count: "server_state:" is found only where the text after the
  // colon was empty.
  bool Has(const std::string& line) const {
    std::lock_guard<std::mutex> g(m_);
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  bool WaitHas(const std::string& line, int ms = 5000) const {
    return WaitFor([&] { return Has(line); }, ms);
  }
  // Waits for at least n. Lines are never removed, so a test that waits for one more event takes
  // the count first and asks for that count plus one.
  bool WaitCount(const std::string& prefix, int n, int ms = 5000) const {
    return WaitFor([&] { return Count(prefix) >= n; }, ms);
  }
  std::string Dump() const {
    std::string out;
    for (const std::string& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

class FakeUi : public SessionUi {
 public:
  explicit FakeUi(Recorder& r) : r_(r) {}
  void ShowModeStatus(const std::string& t) override { r_.Add("mode_status:" + t); }
  void SetClientStatusText(const std::string& t) override { r_.Add("client_status:" + t); }
  void ShowClientOff(const std::string& t) override { r_.Add("client_off:" + t); }
  void OnClientDisconnected(const std::string& t) override { r_.Add("client_disconnected:" + t); }
  int ClientState() override { return client_state.load(); }
  void SetClientState(int s) override {
    client_state = s;
    r_.Add("client_state:" + std::to_string(s));
  }
  // Any state but 0 (the user's off) moves on.
  bool ExchangeClientState(int, int to) override {
    // A failed exchange reloads now, so a 0 stored between the load and the exchange is seen on
    // the next turn and refused. The first argument, the expected state, is ignored, and a line is
    // added only once the change is made.
    int now = client_state.load();
    do {
      if (now == 0) return false;
    } while (!client_state.compare_exchange_weak(now, to));
    r_.Add("client_state:" + std::to_string(to));
    return true;
  }
  void SetServerStatusText(const std::string& t, bool log) override {
    r_.Add(std::string(log ? "server_status_log:" : "server_status:") + t);
  }
  void OnServerSessionState(const std::string& e) override { r_.Add("server_state:" + e); }
  void OnServerClientState(bool c, const std::string& t) override {
    r_.Add(std::string(c ? "client_on:" : "client_gone:") + t);
  }
  void TurnOffServerUi(const std::string& t) override { r_.Add("turn_off:" + t); }
  void AskConfirmClient(const std::string& t) override { r_.Add("confirm:" + t); }
  void WriteServerLog(const std::string& t) override { r_.Add("log:" + t); }

  // Starts at 1, as 0 would make ExchangeClientState refuse every move. Tests write 0 here
  // directly to play the user's off, which adds no line.
  std::atomic<int> client_state{1};

 private:
  Recorder& r_;
};

class FakeCloud : public CloudReporter {
 public:
  explicit FakeCloud(Recorder& r) : r_(r) {}
  void ReportEndConnect(const std::string& q) override { r_.Add("report:" + q); }

 private:
  Recorder& r_;
};

class FakeGateway : public GatewaySink {
 public:
  explicit FakeGateway(Recorder& r) : r_(r) {}
  void HandleClientPacket(const uint8_t* p, size_t n) override {
    r_.Add("gateway_packet:" + std::string(reinterpret_cast<const char*>(p), n));
  }
  void ResetGateway() override { r_.Add("gateway_reset:"); }
  // The address the server offers depends on this code: the data flow test expects one from
  // 10.1.119.x.
  int PermissionCode() override { return 1; }

 private:
  Recorder& r_;
};

class FakeAdapter : public AdapterSink {
 public:
  explicit FakeAdapter(Recorder& r) : r_(r) {}
  void StartAdapter() override { r_.Add("adapter_start:"); }
  bool IsReady() override { return true; }
  void WritePacket(const uint8_t* p, size_t n) override {
    r_.Add("adapter_packet:" + std::string(reinterpret_cast<const char*>(p), n));
  }

 private:
  Recorder& r_;
};

// Binds without choosing a port, so the system picks a free one, and reads it back. Endpoint ports
// are in network byte order, hence the swap: on a little-endian machine port 8080 (0x1F90) reads
// as 0x901F and is turned back to 0x1F90. Gives 0 when the socket cannot be opened or bound.
inline uint16_t FreeLoopbackPort() {
  os::NetInit();
  os::SocketPtr s = os::Socket::Open(os::SocketKind::kTcp);
  os::Ipv4Endpoint local;
  os::ParseIpv4Address("127.0.0.1", &local.addr);
  if (!s || s->Bind(local) != 0) return 0;
  os::Ipv4Endpoint bound;
  s->GetLocal(&bound);
  return static_cast<uint16_t>((bound.port >> 8) | (bound.port << 8));
}

// The id and the name below appear literally in expected lines such as "pairId=7", "[7]" and
// "client_on:Laptop"; changing either means changing those texts.
inline constexpr int32_t kPairId = 7;
inline const char kClientName[] = "Laptop";

class SessionTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    os::NetInit();
    uint8_t key[16];
    // A fixed key, the same on every run: 3, 14, 25 and so on up to 168, which still fits a byte.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 11 + 3);
    pair_key_ = EncodeModifiedBase64(key, sizeof key);
    // The pair is added on the server's side under the key StartClient passes, which is what makes
    // the two ends know each other.
    ASSERT_TRUE(ServerPairList().Load(keys::pref_svr_paired_clients));
    ASSERT_NE(ServerPairList().Add(kPairId, pair_key_, kClientName, ""), nullptr);
    LanPorts ports;
    ports.tunnel_port = FreeLoopbackPort();
    ports.beacon_port = FreeLoopbackPort();
    os::ParseIpv4Address("127.0.0.1", &ports.bind_address);
    SetLanPorts(ports);
    SetPrefInt(keys::pref_svr_lan_or_wan, 1);
    SetPrefInt(keys::pref_cli_lan_or_wan, 1);
    SetPrefString(keys::pref_cli_server_ip, "127.0.0.1");
    // The hooks share ui_ with the fixture, so a test that changes ui_->client_state changes what
    // the sessions see.
    hooks_.ui = ui_;
    hooks_.cloud = std::make_shared<FakeCloud>(rec_);
    hooks_.gateway = std::make_shared<FakeGateway>(rec_);
    hooks_.adapter = std::make_shared<FakeAdapter>(rec_);
    hooks_.device_id = "SrvDev1";
  }
  // The order matters: both sessions are stopped and given time to end before the ports, the
  // tunnel addresses and the store they use are reset.
  void TearDown() override {
    if (std::shared_ptr<ClientCon> c = CurrentClient().Get()) c->Stop("test end");
    StopVpnServer("test end");
    // Let the session threads see the stop and end.
    WaitFor([] { return !CurrentServerQueue() && !CurrentClientQueue(); }, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetLanPorts(LanPorts{});
    TunnelAddresses::Reset();
    testing::StoreTest::TearDown();
  }

  // Short waits keep the tests quick. The local address is fixed because the offered tunnel
  // address follows from it, whatever network the machine is on.
  ServerConOptions ServerOptions() {
    ServerConOptions o;
    o.announce_delay_ms = 0;
    o.reject_wait_ms = 10;
    o.handshake_timeout_ms = 2000;
    o.local_address = Ipv4(192, 168, 1, 20);
    return o;
  }
  std::shared_ptr<ServerCon> StartServer() {
    // Counted before the start, so a second server in the same test waits for its own line and not
    // for the first one's. The check is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    const int ups = rec_.Count("server_state:");
    std::shared_ptr<ServerCon> s = StartVpnServer(ServerOptions(), hooks_);
    EXPECT_TRUE(rec_.WaitCount("server_state:", ups + 1)) << rec_.Dump();
    return s;
  }
  // Does not wait for the tunnel; the caller waits for the line it needs, "client_on:" or
  // "client_off:" for instance.
  std::shared_ptr<ClientCon> StartClient(bool timer = false) {
    ClientConOptions o;
    o.keepalive_timer = timer;
    o.handshake_timeout_ms = 2000;
    return ClientCon::StartSession(pair_key_, "", "CliDev1", o, hooks_);
  }
  // Server and client up, the tunnel established.
  void Connect(std::shared_ptr<ServerCon>* server, std::shared_ptr<ClientCon>* client, bool timer = false) {
    *server = StartServer();
    // Taken before the client starts, so a repeated Connect in one test is not satisfied by lines
    // of an earlier tunnel.
    const int ons = rec_.Count("client_on:"), ups = rec_.Count("client_state:2");
    *client = StartClient(timer);
    ASSERT_TRUE(rec_.WaitCount("client_state:2", ups + 1)) << rec_.Dump();
    ASSERT_TRUE(rec_.WaitCount("client_on:", ons + 1)) << rec_.Dump();
    // Both ends come up on their own threads, so the client's line alone does not show that the
    // server is ready. Tests wait for state 3 with a client connected and for 2 once it has gone.
    ASSERT_TRUE(WaitFor([&] { return (*server)->state() == 3; }));
  }

  // Declared before ui_ and hooks_: the fakes keep a reference to it, so it has to be built first
  // and destroyed after them.
  Recorder rec_;
  std::shared_ptr<FakeUi> ui_ = std::make_shared<FakeUi>(rec_);
  SessionHooks hooks_;
  std::string pair_key_;
  ScopedDeployment deployment_;
};

}  // namespace zr::test
