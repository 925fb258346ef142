// Linux backend of the ICMP echo service.
//
// First an ICMP datagram socket (SOCK_DGRAM, IPPROTO_ICMP): the kernel picks
// the echo identifier and hands back only replies to this socket, without
// the IP header. When the system refuses it (net.ipv4.ping_group_range does
// not cover the caller), a raw ICMP socket: then every ICMP packet of the
// host arrives with its IP header, and ours is told apart by identifier,
// sequence number, source address and data.
//
// IcmpEcho uses a socket of its own per call and closes it before
// returning; nothing is shared between threads but the sequence counter.
// An IcmpEchoChannel keeps one non-blocking socket for its whole life; its
// raw socket filters out every ICMP type but the echo reply in the kernel,
// so the queue holds nothing the channel would throw away but other
// programs' replies.
#include "zr/os/icmp.h"

#include <errno.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace zr::os {
namespace {

std::atomic<uint16_t> g_sequence{0};
std::atomic<uint16_t> g_channels{0};

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// A datagram ICMP socket, else a raw one (*raw set); -1 when both are refused.
int OpenSocket(bool* raw, int flags) {
  *raw = false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, IPPROTO_ICMP);
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | flags, IPPROTO_ICMP);
    *raw = true;
  }
  return fd;
}

// The echo request message into `msg` (8 + size bytes).
void WriteEchoRequest(uint16_t ident, uint16_t seq, const uint8_t* data, size_t size, uint8_t* msg) {
  std::memset(msg, 0, 8);
  msg[0] = 8;
  msg[4] = static_cast<uint8_t>(ident >> 8);
  msg[5] = static_cast<uint8_t>(ident);
  msg[6] = static_cast<uint8_t>(seq >> 8);
  msg[7] = static_cast<uint8_t>(seq);
  if (size) std::memcpy(msg + 8, data, size);
  const uint16_t c = Checksum(msg, 8 + size);
  msg[2] = static_cast<uint8_t>(c >> 8);
  msg[3] = static_cast<uint8_t>(c);
}

std::vector<uint8_t> EchoRequest(uint16_t ident, uint16_t seq, const uint8_t* data, size_t size) {
  std::vector<uint8_t> msg(8 + size);
  WriteEchoRequest(ident, seq, data, size, msg.data());
  return msg;
}

bool SendTo(int fd, uint32_t address, const uint8_t* msg, size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  ssize_t n;
  do {
    n = sendto(fd, msg, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

// The echo reply in a received datagram (its IP header skipped on a raw
// socket): its message and length, or null when it is none.
const uint8_t* EchoReplyIn(const uint8_t* buf, size_t got, bool raw, size_t* len) {
  size_t off = 0;
  if (raw) {
    if (got < 20) return nullptr;
    off = static_cast<size_t>(buf[0] & 0x0f) * 4;
    if (off < 20 || off > got) return nullptr;
  }
  *len = got - off;
  const uint8_t* r = buf + off;
  if (*len < 8 || r[0] != 0 || r[1] != 0) return nullptr;
  return r;
}

bool EchoOn(int fd, bool raw, uint32_t address, const uint8_t* data, size_t size, uint32_t timeout_ms) {
  const uint16_t seq = static_cast<uint16_t>(g_sequence.fetch_add(1) + 1);
  const uint16_t ident = static_cast<uint16_t>((getpid() ^ seq) & 0xffff);
  const std::vector<uint8_t> msg = EchoRequest(ident, seq, data, size);
  if (!SendTo(fd, address, msg.data(), msg.size())) return false;

  std::vector<uint8_t> buf(msg.size() + 128);
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t got = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (from.sin_addr.s_addr != address) continue;
    size_t len = 0;
    const uint8_t* r = EchoReplyIn(buf.data(), static_cast<size_t>(got), raw, &len);
    if (r == nullptr || len != msg.size()) continue;
    if (r[6] != msg[6] || r[7] != msg[7]) continue;
    if (raw && (r[4] != msg[4] || r[5] != msg[5])) continue;
    if (size && std::memcmp(r + 8, data, size) != 0) continue;
    return true;
  }
}

class LinuxEchoChannel : public IcmpEchoChannel {
 public:
  LinuxEchoChannel(int fd, bool raw, uint16_t ident) : fd_(fd), raw_(raw), ident_(ident) {}
  ~LinuxEchoChannel() override { close(fd_); }

  bool Send(uint32_t address, uint16_t sequence, const void* data, size_t size) override {
    if (size > 65000) return false;
    // A ping's message is small: built on the stack, no allocation.
    uint8_t small[1500];
    if (8 + size <= sizeof small) {
      WriteEchoRequest(ident_, sequence, static_cast<const uint8_t*>(data), size, small);
      return SendTo(fd_, address, small, 8 + size);
    }
    const std::vector<uint8_t> msg = EchoRequest(ident_, sequence, static_cast<const uint8_t*>(data), size);
    return SendTo(fd_, address, msg.data(), msg.size());
  }

  bool TakeReply(IcmpEchoReply* reply) override {
    uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t got = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;  // none waiting (or the socket failed: nothing more will come)
      }
      size_t len = 0;
      const uint8_t* r = EchoReplyIn(buf, static_cast<size_t>(got), raw_, &len);
      if (r == nullptr) continue;
      if (raw_ && (r[4] != static_cast<uint8_t>(ident_ >> 8) || r[5] != static_cast<uint8_t>(ident_))) continue;
      reply->address = from.sin_addr.s_addr;
      reply->sequence = static_cast<uint16_t>(r[6] << 8 | r[7]);
      reply->data.assign(r + 8, r + len);
      return true;
    }
  }

  void WaitReadable(uint32_t timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(timeout_ms > 0x7fffffff ? 0x7fffffff : timeout_ms));
  }

 private:
  const int fd_;
  const bool raw_;
  const uint16_t ident_;
};

}  // namespace

bool IcmpEcho(uint32_t address, const void* data, size_t size, uint32_t timeout_ms) {
  if (size > 65000) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  bool raw = false;
  const int fd = OpenSocket(&raw, 0);
  if (fd < 0) return false;
  const bool ok = EchoOn(fd, raw, address, bytes, size, timeout_ms);
  close(fd);
  return ok;
}

std::unique_ptr<IcmpEchoChannel> IcmpEchoChannel::Open() {
  bool raw = false;
  const int fd = OpenSocket(&raw, SOCK_NONBLOCK);
  if (fd < 0) return nullptr;
  if (raw) {
    icmp_filter filter{};
    filter.data = ~(1u << ICMP_ECHOREPLY);  // the types to drop
    if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) {
      close(fd);
      return nullptr;
    }
  }
  // A raw socket's identifier is ours to choose: one per channel, so two
  // channels (or IcmpEcho calls) of this process keep their replies apart.
  const uint16_t ident = static_cast<uint16_t>(getpid() * 7919 + 0x4000 + g_channels.fetch_add(1) * 257);
  return std::make_unique<LinuxEchoChannel>(fd, raw, ident);
}

}  // namespace zr::os
