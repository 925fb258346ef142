// Fifty silent connections, each reopened as soon as the server drops it, do
// not keep a real client out: in every round the client is served within
// 5 s, and once the silent peers are gone the process holds no descriptor or
// thread more than before (counted in /proc/self/fd and /proc/self/task).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "session_env.h"

namespace zr::test {
namespace {

size_t CountEntries(const char* dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

os::SocketPtr ConnectSilent() {
  os::SocketPtr s = os::Socket::Open(os::SocketKind::kTcp);
  os::Ipv4Endpoint to;
  os::ParseIpv4Address("127.0.0.1", &to.addr);
  const uint16_t port = GetLanPorts().tunnel_port;
  to.port = static_cast<uint16_t>((port >> 8) | (port << 8));
  if (!s || s->Connect(to) != 0) return nullptr;
  return s;
}

// Holds `count` connections that never send a byte and reopens each one the
// server closes, until stopped.
class SilentCrowd {
 public:
  explicit SilentCrowd(size_t count) : sockets_(count) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentCrowd() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sockets_.clear();
  }
  int reopened() const { return reopened_.load(); }

 private:
  void Run() {
    uint8_t sink[256];
    while (!stop_) {
      for (os::SocketPtr& s : sockets_) {
        if (s && s->Wait(os::kReadable, 0) != 0) {
          // The server's opening record is read; an end of stream is a drop.
          if (s->Recv(sink, sizeof sink) > 0) continue;
          s.reset();
          ++reopened_;
        }
        if (!s) s = ConnectSilent();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<os::SocketPtr> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

using SilentPeersTest = SessionTest;

TEST_F(SilentPeersTest, FiftySilentSocketsReopenedDoNotKeepAClientOut) {
  ServerConOptions o = ServerOptions();
  o.handshake_timeout_ms = kHandshakeTimeoutMs;  // the product's deadlines
  StartVpnServer(o, hooks_);
  ASSERT_TRUE(rec_.WaitHas("server_state:"));
  int served = 0;
  auto round = [&](int i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<ClientCon> client = StartClient();
    ASSERT_TRUE(rec_.WaitCount("client_on:", served + 1, 5000)) << "round " << i;
    ++served;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(ms.count(), 5000) << "round " << i;
    client->Stop("app");
    ASSERT_TRUE(WaitFor([&] { return client.use_count() == 1 && !CurrentServerQueue(); })) << i;
    ASSERT_TRUE(WaitFor([&] { return CurrentServer().Get()->state() == 2 && !CurrentClientQueue(); })) << i;
  };
  round(0);  // lazily made process objects exist before counting
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t threads = CountEntries("/proc/self/task");

  {
    SilentCrowd crowd(50);
    // Rounds over more than three first-record deadlines, so the server drops
    // and the crowd reopens its connections while clients come and go.
    for (int i = 1; i <= 8 && !HasFatalFailure(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      round(i);
    }
    if (HasFatalFailure()) return;
    EXPECT_GT(crowd.reopened(), 50) << "the server dropped the silent connections";
  }
  // The server drops what is left of the crowd at its deadline.
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/fd") <= fds; }, kFirstRecordTimeoutMs + 3000))
      << CountEntries("/proc/self/fd") << " vs " << fds;
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/task") <= threads; }, 3000))
      << CountEntries("/proc/self/task") << " vs " << threads;
  round(9);
  EXPECT_EQ(rec_.Count("turn_off:"), 0) << rec_.Dump();
}

}  // namespace
}  // namespace zr::test
