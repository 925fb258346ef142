// The control device's frame rates, by themselves: the program's adapter
// link (PlatformVpn + ZNetThread, the product's own pump) against the
// driver host (its socket and shared-memory rings), and the same frames
// through a bare TAP device as the
// reference. Runs inside a network namespace the bench script made, where
// the driver host's TAP (zreth0) is up with the client tunnel address.
//
//   write  packets from the "tunnel" (UDP datagrams from the gateway
//          address to the client address), handed over as the session's
//          reader does (the adapter sink), go WRITE -> driver -> zreth0 ->
//          a UDP socket of this program, which counts what arrives.
//   read   a thread floods UDP datagrams from the client address to the
//          gateway address; zreth0 -> driver -> READ batches -> the link's
//          classifier, which counts the packets it would tunnel.
//   tap-write / tap-read   the same traffic through a TAP device of this
//          program (one write() per frame / one read() per frame), the
//          kernel's own limit for one thread.
// Prints "<mode> <frames per second>" after the given seconds.
// Usage: zr_bench_adapter MODE SECONDS PAYLOAD MAC [TAP]
//   MAC is the driver host's adapter MAC (aa:bb:..); TAP names the reference
//   device to create (tap modes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/adapter_link.h"
#include "engine/core/thread.h"
#include "engine/proto/tunnel_addresses.h"

namespace {

std::atomic<uint64_t> g_tunnelled{0};
std::atomic<bool> g_stop{false};

class BenchEnv : public zr::AdapterLinkEnv {
 public:
  explicit BenchEnv(const zr::MacAddress& mac) : mac_(mac) {}
  bool FindMac(zr::MacAddress* mac, std::string*) override {
    *mac = mac_;
    return true;
  }
  void SendPacketToServer(const uint8_t*, size_t) override { g_tunnelled.fetch_add(1, std::memory_order_relaxed); }
  void NotifyVpnConnectResult(const std::string&) override {}
  void SetClientStatusText(const std::string&) override {}
  void OnClientDisconnected(const std::string& reason) override {
    std::fprintf(stderr, "adapter: disconnected: %s\n", reason.c_str());
  }
  void ShowMessageBox(const std::string& text) override { std::fprintf(stderr, "adapter: %s\n", text.c_str()); }
  void NotifyServicePipe(uint32_t) override {}

 private:
  zr::MacAddress mac_;
};

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4/UDP packet from the gateway address to the client address, port 5001.
std::vector<uint8_t> TunnelPacket(size_t payload) {
  const zr::TunnelAddressSet a = zr::TunnelAddresses::Defaults();
  std::vector<uint8_t> p(28 + payload, 0x5A);
  const size_t total = p.size();
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[4] = p[5] = 0;
  p[6] = 0x40;  // don't fragment
  p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  std::memcpy(&p[12], &a.gateway, 4);
  std::memcpy(&p[16], &a.client, 4);
  const uint16_t sum = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum);
  p[20] = 0x13;  // source port 5000
  p[21] = 0x88;
  p[22] = 0x13;  // destination port 5001
  p[23] = 0x89;
  p[24] = static_cast<uint8_t>((8 + payload) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload);
  p[26] = p[27] = 0;  // no UDP checksum
  return p;
}

// Counts the datagrams that reach the client address's port 5001.
void CountReceived(int fd, std::atomic<uint64_t>* count) {
  constexpr int kBatch = 64;
  static uint8_t bufs[kBatch][2048];
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  while (!g_stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i], sizeof bufs[i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n > 0) count->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
}

int ReceiverSocket() {
  const zr::TunnelAddressSet a = zr::TunnelAddresses::Defaults();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 16 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(5001);
  std::memcpy(&sin.sin_addr, &a.client, 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    std::perror("bind 5001");
    std::exit(1);
  }
  return fd;
}

// Floods UDP datagrams from the client address to the gateway address.
void Flood(size_t payload) {
  const zr::TunnelAddressSet a = zr::TunnelAddresses::Defaults();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  std::memcpy(&src.sin_addr, &a.client, 4);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(5002);
  std::memcpy(&dst.sin_addr, &a.gateway, 4);
  ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  std::vector<uint8_t> data(payload, 0xA5);
  constexpr int kBatch = 32;
  mmsghdr msgs[kBatch];
  iovec iov{data.data(), data.size()};
  for (auto& m : msgs) {
    m = {};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  while (!g_stop.load(std::memory_order_relaxed)) {
    if (::sendmmsg(fd, msgs, kBatch, 0) < 0) std::this_thread::yield();  // the device queue is full
  }
  ::close(fd);
}

bool ParseMac(const char* text, zr::MacAddress* mac) {
  unsigned v[6];
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) (*mac)[static_cast<size_t>(i)] = static_cast<uint8_t>(v[i]);
  return true;
}

int OpenTap(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::perror("TAP");
    std::exit(1);
  }
  return fd;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Usage() {
  std::fprintf(stderr,
               "usage: zr_bench_adapter write|read|tap-write|tap-read SECONDS PAYLOAD MAC [TAP]\n"
               "  runs in the bench's namespace; MAC is the adapter's (tap modes: the TAP's MAC to use)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage();
    return 0;
  }
  if (argc < 5) return Usage();
  const std::string mode = argv[1];
  const double secs = std::atof(argv[2]);
  const size_t payload = static_cast<size_t>(std::atoi(argv[3]));
  zr::MacAddress mac{};
  if (secs <= 0 || payload < 18 || payload > 1472 || !ParseMac(argv[4], &mac)) return Usage();
  if (mode == "device-write") {  // the device alone: 64 WRITEs in flight from this thread
    uint32_t error = 0;
    auto dev = zr::os::OpenAdapterDevice(&error);
    if (!dev) return 1;
    zr::os::AdapterIo up;
    dev->LinkUp(&up);
    up.Wait(5000);
    int rx = ReceiverSocket();
    std::atomic<uint64_t> received{0};
    std::thread counter(CountReceived, rx, &received);
    std::vector<uint8_t> packet = TunnelPacket(payload);
    std::vector<uint8_t> frame(14 + packet.size());
    std::memcpy(&frame[0], mac.data(), 6);
    std::memcpy(&frame[6], zr::kGatewayMac.data(), 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    std::memcpy(&frame[14], packet.data(), packet.size());
    std::vector<std::unique_ptr<zr::os::AdapterIo>> ios;
    for (int i = 0; i < 64; ++i) ios.push_back(std::make_unique<zr::os::AdapterIo>());
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(secs);
    size_t at = 0;
    bool first = true;
    while (std::chrono::steady_clock::now() < end) {
      auto& io = *ios[at];
      if (!first) io.Wait(5000);
      io.Reset();
      dev->WriteFrame(frame.data(), frame.size(), &io);
      at = (at + 1) % ios.size();
      if (at == 0) first = false;
    }
    double elapsed = Seconds(start);
    g_stop = true;
    counter.join();
    std::printf("%s %.0f\n", mode.c_str(), static_cast<double>(received.load()) / elapsed);
    std::fflush(stdout);
    dev->Close();
    _exit(0);
  }
  if (mode != "write" && mode != "read" && mode != "tap-write" && mode != "tap-read") {
    std::fprintf(stderr, "zr_bench_adapter: unknown mode %s\n", mode.c_str());
    return Usage();
  }
  const bool tap_mode = mode.rfind("tap-", 0) == 0;
  if (tap_mode && argc < 6) return Usage();

  std::shared_ptr<zr::PlatformVpn> link;
  std::shared_ptr<zr::AdapterWriter> writer;
  std::shared_ptr<BenchEnv> env;
  std::shared_ptr<zr::AdapterSink> sink;
  int tap = -1;
  if (tap_mode) {
    tap = OpenTap(argv[5]);
    std::printf("tap ready\n");  // the script configures the TAP now
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 1;
  } else {
    env = std::make_shared<BenchEnv>(mac);
    link = zr::PlatformVpn::StartLink(env);
    for (int i = 0; i < 500 && !(link && link->IsReady()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!link || !link->IsReady()) {
      std::fprintf(stderr, "zr_bench_adapter: the adapter link did not become ready\n");
      return 1;
    }
    writer = link->writer();
    sink = zr::MakeAdapterLinkSink(env);
  }

  std::atomic<uint64_t> received{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(secs);
  uint64_t frames = 0;
  double elapsed = 0;
  if (mode == "write" || mode == "tap-write") {
    int rx = ReceiverSocket();
    threads.emplace_back(CountReceived, rx, &received);
    std::vector<uint8_t> packet = TunnelPacket(payload);
    std::vector<uint8_t> frame(14 + packet.size());
    std::memcpy(&frame[0], mac.data(), 6);
    std::memcpy(&frame[6], zr::kGatewayMac.data(), 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    std::memcpy(&frame[14], packet.data(), packet.size());
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 64; ++i) {
        if (tap_mode) {
          ssize_t n = ::write(tap, frame.data(), frame.size());
          (void)n;
        } else {
          // As the session's reader hands a packet to the adapter.
          sink->WritePacket(packet.data(), packet.size());
        }
      }
    }
    elapsed = Seconds(start);
    frames = received.load();
    g_stop = true;
  } else {
    if (tap_mode) {
      threads.emplace_back([tap, &received] {
        static uint8_t buf[2048];
        ::fcntl(tap, F_SETFL, ::fcntl(tap, F_GETFL) | O_NONBLOCK);
        while (!g_stop.load(std::memory_order_relaxed)) {
          ssize_t n = ::read(tap, buf, sizeof buf);
          if (n > 0) {
            received.fetch_add(1, std::memory_order_relaxed);
          } else {
            pollfd p{tap, POLLIN, 0};
            ::poll(&p, 1, 100);
          }
        }
      });
    }
    threads.emplace_back(Flood, payload);
    std::this_thread::sleep_until(end);
    elapsed = Seconds(start);
    frames = tap_mode ? received.load() : g_tunnelled.load();
    g_stop = true;
  }
  for (auto& t : threads) t.join();
  std::printf("%s %.0f\n", mode.c_str(), static_cast<double>(frames) / elapsed);
  std::fflush(stdout);
  if (link) {
    zr::StopAdapterLink();
    link->Stop();
  }
  _exit(0);
}
