// Linux backend of the ICMP echo service.
//
// First an ICMP datagram socket (SOCK_DGRAM, IPPROTO_ICMP): the kernel picks
// the echo identifier and hands back only replies to this socket, without
// the IP header. When the system refuses it (net.ipv4.ping_group_range does
// not cover the caller), a raw ICMP socket: then every ICMP packet of the
// host arrives with its IP header, and ours is told apart by identifier,
// sequence number, source address and data. Each call uses a socket of its
// own and closes it before returning; nothing is shared between threads but
// the sequence counter.
#include "zr/os/icmp.h"

#include <errno.h>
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

bool EchoOn(int fd, bool raw, uint32_t address, const uint8_t* data, size_t size, uint32_t timeout_ms) {
  const uint16_t seq = static_cast<uint16_t>(g_sequence.fetch_add(1) + 1);
  const uint16_t ident = static_cast<uint16_t>((getpid() ^ seq) & 0xffff);
  std::vector<uint8_t> msg(8 + size);
  msg[0] = 8;
  msg[4] = static_cast<uint8_t>(ident >> 8);
  msg[5] = static_cast<uint8_t>(ident);
  msg[6] = static_cast<uint8_t>(seq >> 8);
  msg[7] = static_cast<uint8_t>(seq);
  if (size) std::memcpy(msg.data() + 8, data, size);
  const uint16_t c = Checksum(msg.data(), msg.size());
  msg[2] = static_cast<uint8_t>(c >> 8);
  msg[3] = static_cast<uint8_t>(c);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  if (sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(msg.size()))
    return false;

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
    size_t off = 0;
    if (raw) {
      if (got < 20) continue;
      off = static_cast<size_t>(buf[0] & 0x0f) * 4;
      if (off < 20 || off > static_cast<size_t>(got)) continue;
    }
    const size_t len = static_cast<size_t>(got) - off;
    const uint8_t* r = buf.data() + off;
    if (len != msg.size() || r[0] != 0 || r[1] != 0) continue;
    if (r[6] != msg[6] || r[7] != msg[7]) continue;
    if (raw && (r[4] != msg[4] || r[5] != msg[5])) continue;
    if (size && std::memcmp(r + 8, data, size) != 0) continue;
    return true;
  }
}

}  // namespace

bool IcmpEcho(uint32_t address, const void* data, size_t size, uint32_t timeout_ms) {
  if (size > 65000) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  bool raw = false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) return false;
  const bool ok = EchoOn(fd, raw, address, bytes, size, timeout_ms);
  close(fd);
  return ok;
}

}  // namespace zr::os
