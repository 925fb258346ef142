// The gateway bound to a TUN device: the Linux kernel on the other side of
// the device plays the tunnel's client.
//
// Creates TUN device <name> (no packet information header) in the network
// namespace it runs in, prints "ready" and then relays: a reader thread
// feeds every packet it reads into HandleClientPacket; the gateway's answers
// go through a ClientPacketSink that queues copies (its CanSend is false
// above a high-water mark, as the server session's queue is) for a writer
// thread that writes them to the device. The test script moves the device
// into the client's namespace; the descriptor keeps working there.
//
// The product's path has no TUN, so the harness keeps the device from being
// the limit: the device carries a virtio-net header with checksum and TCP
// segmentation offload on. The kernel may hand the reader one large TCP
// segment, which the reader cuts into MSS-sized packets with correct
// checksums before the gateway sees them; the writer joins consecutive
// in-order data segments of one connection that it finds queued together
// into one large segment (as GRO does), so the kernel's receive path runs
// once per batch instead of once per packet (zr/os/tun_offload.h, which the
// driver host's TAP uses too). Every packet the gateway sees and sends is
// the same as over a plain TUN. ZR_TUN_PLAIN=1 turns the
// offloads off (one plain packet per read() and write()).
//
// Control lines on stdin: "perm <text>" sets the permission text;
// "rss" prints the resident set in KiB; end of input ends the program.
// Gateway log lines go to stderr as "log: <line>".
// Usage: zr_tun_gateway <device> <permission text>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/thread.h"
#include "engine/gateway/gateway.h"
#include "engine/gateway/packet.h"
#include "engine/gateway/permission.h"
#include "engine/proto/tunnel_addresses.h"
#include "zr/os/tun_offload.h"

namespace {

namespace offload = zr::os::tun_offload;

// The gateway's answers, queued for the writer thread.
class TunWriter {
 public:
  TunWriter(int fd, bool vnet) : fd_(fd), vnet_(vnet) {}
  bool Push(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> g(m_);
    queue_.emplace_back(p, p + n);
    bytes_ += n;
    cv_.notify_one();
    return true;
  }
  bool AboveHighWater() {
    std::lock_guard<std::mutex> g(m_);
    return bytes_ > (1u << 20);
  }
  void Run() {
    std::deque<std::vector<uint8_t>> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        // The relay sends a burst of segments per socket read: give the
        // rest of the burst a moment (while it keeps coming, up to 50 us) to
        // arrive so it can be joined. A spin, not a sleep or a yield: a
        // sleep's timer slack alone would be longer than the whole burst,
        // and a yield on a busy machine may hand the processor away for
        // milliseconds.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        size_t before = 0;
        while (vnet_ && queue_.size() != before && std::chrono::steady_clock::now() < limit) {
          before = queue_.size();
          lock.unlock();
          const auto pause = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
          while (std::chrono::steady_clock::now() < pause) {
          }
          lock.lock();
        }
        batch.swap(queue_);
        bytes_ = 0;
      }
      if (vnet_) {
        offload::WriteJoined(batch, 0, &scratch_, [this](const uint8_t* p, size_t n) { Write(p, n); });
      } else {
        for (auto& p : batch) Write(p.data(), p.size());
      }
      batch.clear();
    }
  }

 private:
  void Write(const uint8_t* p, size_t n) {
    ssize_t r;
    do {
      r = ::write(fd_, p, n);  // takes the whole packet or drops it, like a lossy link
    } while (r < 0 && errno == EINTR);
  }
  const int fd_;
  const bool vnet_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t bytes_ = 0;
  std::vector<uint8_t> scratch_;  // the writer thread's
};

class TunSink : public zr::ClientPacketSink {
 public:
  explicit TunSink(std::shared_ptr<TunWriter> w) : w_(std::move(w)) {}
  bool SendPacketToClient(const uint8_t* ipv4, size_t length) override { return w_->Push(ipv4, length); }
  bool CanSend() override { return !w_->AboveHighWater(); }

 private:
  std::shared_ptr<TunWriter> w_;
};

long RssKib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: zr_tun_gateway DEVICE PERMISSION\n"
      "Runs the gateway on the TUN device DEVICE with the permission text PERMISSION (a test harness).\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (argc != 3) {
    if (argc > 3) std::fprintf(stderr, "zr_tun_gateway: unknown argument %s\n", argv[3]);
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open /dev/net/tun");
    return 1;
  }
  const char* plain = std::getenv("ZR_TUN_PLAIN");
  const bool vnet = plain == nullptr || std::strcmp(plain, "1") != 0;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    std::perror("TUNSETIFF");
    return 1;
  }
  if (vnet) {
    int size = static_cast<int>(offload::kVnetHeader);
    if (ioctl(fd, TUNSETVNETHDRSZ, &size) < 0 || ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) < 0) {
      std::perror("TUN offloads");
      return 1;
    }
  }
  zr::TunnelAddresses::Reset();
  zr::SetPermission(argv[2]);
  zr::SetGatewayLog([](const std::string& line) { std::fprintf(stderr, "log: %s\n", line.c_str()); });
  auto writer = std::make_shared<TunWriter>(fd, vnet);
  std::thread([writer] { writer->Run(); }).detach();
  zr::SetClientPacketSink(std::make_shared<TunSink>(writer));

  std::thread reader([fd, vnet] {
    static uint8_t buf[offload::kVnetHeader + 65536];
    const offload::PacketOut deliver = [](const uint8_t* p, size_t n) { zr::HandleClientPacket(p, n); };
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (!vnet) {
        zr::HandleClientPacket(buf, static_cast<size_t>(n));
      } else if (static_cast<size_t>(n) > offload::kVnetHeader) {
        offload::Expand(buf + offload::kVnetHeader, static_cast<size_t>(n) - offload::kVnetHeader,
                        offload::LoadVnetHeader(buf), 0, deliver);
      }
    }
  });
  reader.detach();
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("perm ", 0) == 0) {
      zr::SetPermission(line.substr(5));
      std::printf("perm %d\n", zr::CurrentPermissionMode());
    } else if (line == "rss") {
      std::printf("rss %ld\n", RssKib());
    }
    std::fflush(stdout);
  }
  zr::ResetGateway();
  _exit(0);
}
