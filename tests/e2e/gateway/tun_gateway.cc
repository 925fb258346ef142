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
// once per batch instead of once per packet. Every packet the gateway sees
// and sends is the same as over a plain TUN. ZR_TUN_PLAIN=1 turns the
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
#include "zr/wire.h"

namespace {

// struct virtio_net_hdr of <linux/virtio_net.h> (which C++ cannot include),
// in host byte order as a TUN without TUNSETVNETLE uses it on x86.
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;
constexpr size_t kVnet = sizeof(virtio_net_hdr);
static_assert(kVnet == 10);
constexpr size_t kMaxJoined = 65535 - 100;  // IP total length of a joined segment

uint32_t Addr(const uint8_t* p) {  // an address field, in network order as the gateway keeps it
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void FixIpChecksum(uint8_t* ip, size_t header) {
  zr::wire::StoreBe16(ip + 10, 0);
  zr::wire::StoreBe16(ip + 10, zr::FoldChecksum(zr::SumBigEndianWords(ip, header, 0)));
}
void FixTransportChecksum(uint8_t* ip, size_t header, size_t total, size_t offset) {
  uint8_t* l4 = ip + header;
  zr::wire::StoreBe16(l4 + offset, 0);
  zr::wire::StoreBe16(l4 + offset, zr::TransportChecksum(l4, total - header, Addr(ip + 12), Addr(ip + 16), ip[9]));
}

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
        // arrive so it can be joined. A yield, not a sleep: a sleep's timer
        // slack alone would be longer than the whole burst.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        size_t before = 0;
        while (vnet_ && queue_.size() != before && std::chrono::steady_clock::now() < limit) {
          before = queue_.size();
          lock.unlock();
          const auto pause = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
          while (std::chrono::steady_clock::now() < pause) std::this_thread::yield();
          lock.lock();
        }
        batch.swap(queue_);
        bytes_ = 0;
      }
      if (vnet_) {
        WriteJoined(batch);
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
  // A TCP data segment that may start or extend a joined one: IPv4 without
  // options or fragments, only ACK (and PSH) set.
  static bool Joinable(const std::vector<uint8_t>& p, size_t* tcp_header) {
    if (p.size() < 40 || p[0] != 0x45 || p[9] != 6 || (zr::wire::LoadBe16(&p[6]) & 0x3FFF) != 0) return false;
    if (zr::wire::LoadBe16(&p[2]) != p.size()) return false;
    const size_t th = static_cast<size_t>(p[20 + 12] >> 4) * 4;
    if (th < 20 || 20 + th >= p.size()) return false;  // no payload: nothing to join
    if ((p[20 + 13] & ~0x08) != 0x10) return false;
    *tcp_header = th;
    return true;
  }
  void WriteJoined(std::deque<std::vector<uint8_t>>& batch) {
    std::vector<uint8_t> out(kVnet + 65535);
    size_t i = 0;
    while (i < batch.size()) {
      const std::vector<uint8_t>& first = batch[i];
      size_t th = 0;
      size_t j = i + 1;
      virtio_net_hdr h{};
      if (Joinable(first, &th)) {
        const size_t hl = 20 + th;
        const size_t mss = first.size() - hl;
        size_t total = first.size();
        uint32_t next_seq = zr::wire::LoadBe32(&first[24]) + static_cast<uint32_t>(mss);
        bool push = (first[33] & 0x08) != 0;
        // The relay sets PSH on every data segment; the joined one carries it.
        while (j < batch.size()) {
          const std::vector<uint8_t>& q = batch[j];
          size_t qth = 0;
          if (!Joinable(q, &qth) || qth != th || q.size() - hl > mss || total + (q.size() - hl) > kMaxJoined) break;
          // Same connection and acknowledgement, the next bytes, same options.
          if (std::memcmp(&q[12], &first[12], 8) != 0 || std::memcmp(&q[20], &first[20], 4) != 0 ||
              zr::wire::LoadBe32(&q[24]) != next_seq || std::memcmp(&q[28], &first[28], 4) != 0 ||
              std::memcmp(&q[34], &first[34], 2) != 0 || std::memcmp(&q[40], &first[40], th - 20) != 0) {
            break;
          }
          next_seq += static_cast<uint32_t>(q.size() - hl);
          total += q.size() - hl;
          push = push || (q[33] & 0x08) != 0;
          ++j;
          if (q.size() - hl < mss) break;  // a short segment ends the run
        }
        if (j - i > 1) {
          uint8_t* ip = &out[kVnet];
          std::memcpy(ip, first.data(), first.size());
          size_t at = first.size();
          for (size_t k = i + 1; k < j; ++k) {
            std::memcpy(ip + at, batch[k].data() + hl, batch[k].size() - hl);
            at += batch[k].size() - hl;
          }
          if (push) ip[33] |= 0x08;
          zr::wire::StoreBe16(ip + 2, static_cast<uint16_t>(total));
          FixIpChecksum(ip, 20);
          // The receiver takes the checksum as done (partial, offloaded);
          // the field holds the pseudo-header sum, as offloading senders do.
          h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
          h.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
          h.hdr_len = static_cast<uint16_t>(hl);
          h.gso_size = static_cast<uint16_t>(mss);
          h.csum_start = 20;
          h.csum_offset = 16;
          std::memcpy(out.data(), &h, kVnet);
          Write(out.data(), kVnet + total);
          i = j;
          continue;
        }
      }
      std::memcpy(out.data(), &h, kVnet);
      std::memcpy(&out[kVnet], first.data(), first.size());
      Write(out.data(), kVnet + first.size());
      ++i;
    }
  }

  const int fd_;
  const bool vnet_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t bytes_ = 0;
};

class TunSink : public zr::ClientPacketSink {
 public:
  explicit TunSink(std::shared_ptr<TunWriter> w) : w_(std::move(w)) {}
  bool SendPacketToClient(const uint8_t* ipv4, size_t length) override { return w_->Push(ipv4, length); }
  bool CanSend() override { return !w_->AboveHighWater(); }

 private:
  std::shared_ptr<TunWriter> w_;
};

// One packet read from the device (after its virtio-net header): completes
// a partial checksum, cuts a large TCP segment into gso_size pieces, and
// gives each packet to the gateway.
void Deliver(uint8_t* p, size_t n, const virtio_net_hdr* h) {
  if (n < 20 || (p[0] >> 4) != 4) return zr::HandleClientPacket(p, n);
  const size_t ihl = static_cast<size_t>(p[0] & 15) * 4;
  if (h == nullptr || h->gso_type == VIRTIO_NET_HDR_GSO_NONE) {
    if (h != nullptr && (h->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && h->csum_start == ihl &&
        ihl + h->csum_offset + 2 <= n) {
      FixTransportChecksum(p, ihl, n, h->csum_offset);
    }
    return zr::HandleClientPacket(p, n);
  }
  if ((h->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) != VIRTIO_NET_HDR_GSO_TCPV4 || p[9] != 6 || n < ihl + 20) return;
  const size_t th = static_cast<size_t>(p[ihl + 12] >> 4) * 4;
  const size_t hl = ihl + th;
  const size_t mss = h->gso_size;
  if (th < 20 || hl > n || mss == 0) return;
  static uint8_t seg[65536];
  const uint32_t seq = zr::wire::LoadBe32(p + ihl + 4);
  const uint8_t flags = p[ihl + 13];
  uint16_t id = zr::wire::LoadBe16(p + 4);
  for (size_t off = hl; off < n; off += mss) {
    const size_t len = std::min(mss, n - off);
    std::memcpy(seg, p, hl);
    std::memcpy(seg + hl, p + off, len);
    zr::wire::StoreBe16(seg + 2, static_cast<uint16_t>(hl + len));
    zr::wire::StoreBe16(seg + 4, id++);
    zr::wire::StoreBe32(seg + ihl + 4, seq + static_cast<uint32_t>(off - hl));
    uint8_t f = flags;
    if (off != hl) f &= static_cast<uint8_t>(~0x80);      // CWR on the first piece only
    if (off + len < n) f &= static_cast<uint8_t>(~0x09);  // FIN and PSH on the last only
    seg[ihl + 13] = f;
    FixIpChecksum(seg, ihl);
    FixTransportChecksum(seg, ihl, hl + len, 16);
    zr::HandleClientPacket(seg, hl + len);
  }
}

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
    int size = static_cast<int>(kVnet);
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
    static uint8_t buf[kVnet + 65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (!vnet) {
        zr::HandleClientPacket(buf, static_cast<size_t>(n));
      } else if (static_cast<size_t>(n) > kVnet) {
        virtio_net_hdr h;
        std::memcpy(&h, buf, kVnet);
        Deliver(buf + kVnet, static_cast<size_t>(n) - kVnet, &h);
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
