// Socket helpers over zr::os::Socket. ConnectWithTimeout waits with
// Socket::Wait and always reads the outcome from the pending socket error
// (SO_ERROR): a refused non-blocking connect shows as writable on Linux and
// in the exception set on Windows, and in both cases the error decides.
#include "engine/core/net.h"

#include <cstring>

#include "engine/core/format.h"
#include "engine/core/text.h"
#include "zr/os/clock.h"

namespace zr {

uint32_t ResolveHost(const std::string& name, int* error) { return os::ResolveIpv4(name, error); }

std::string IpToString(uint32_t address) { return os::FormatIpv4(address); }

bool IsIpv4Text(std::string_view text) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    int value = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
  }
  return i == text.size();
}

uint32_t GetLocalIpToward(uint32_t address, uint16_t port) {
  os::SocketPtr s = os::Socket::Open(os::SocketKind::kUdp);
  if (!s) return 0;
  os::Ipv4Endpoint local;
  if (s->Connect(os::Ipv4Endpoint{address, port}) != 0 || s->GetLocal(&local) != 0) return 0;
  return local.addr;
}

uint32_t GetLocalIp() {
  // 8.8.8.8:80 in network order; a UDP connect only picks the route.
  const uint8_t a[4] = {8, 8, 8, 8};
  uint32_t addr;
  std::memcpy(&addr, a, sizeof(addr));
  const uint8_t p[2] = {0, 80};
  uint16_t port;
  std::memcpy(&port, p, sizeof(port));
  return GetLocalIpToward(addr, port);
}

std::string BindRandomPort(os::Socket& socket, uint32_t* address, uint16_t* port) {
  if (*address == 0) {
    *address = GetLocalIp();
    if (*address == 0) return FormatString("Fail to get local address err=%d", os::LastSocketError());
  }
  *port = static_cast<uint16_t>(2000 + RandomDigits(3));
  const uint8_t p[2] = {static_cast<uint8_t>(*port >> 8), static_cast<uint8_t>(*port & 0xFF)};
  os::Ipv4Endpoint local;
  local.addr = *address;
  std::memcpy(&local.port, p, sizeof(local.port));
  if (socket.Bind(local) != 0) return FormatString("Client fail to bind err=%d", os::LastSocketError());
  return "";
}

int RecvAll(os::Socket& socket, void* buffer, int count, int seconds) {
  auto* out = static_cast<uint8_t*>(buffer);
  // The time-out goes back to none on every return; the error of the last
  // receive stays the thread's last socket error.
  struct ResetTimeout {
    os::Socket& s;
    ~ResetTimeout() {
      const int saved = os::LastSocketError();
      s.SetRecvTimeoutMs(0);
      os::SetLastSocketError(saved);
    }
  } reset{socket};
  if (count <= 0) return 0;
  const uint32_t ms = seconds <= 0 ? 0u : seconds >= 4000000 ? 4000000000u : static_cast<uint32_t>(seconds) * 1000u;
  socket.SetRecvTimeoutMs(ms);
  int got = 0;
  while (got < count) {
    const int n = socket.Recv(out + got, static_cast<size_t>(count - got));
    if (n == 0) return got;
    if (n < 0) {
      if (os::LastSocketError() == os::kWsaEintr) {
        os::SleepMs(10);
        continue;
      }
      return -1;
    }
    got += n;
  }
  return count;
}

int ConnectWithTimeout(os::Socket& socket, const os::Ipv4Endpoint& remote, int timeout_ms) {
  if (socket.SetNonBlocking(true) != 0) return os::LastSocketError();
  if (socket.Connect(remote) != 0) {
    const int err = os::LastSocketError();
    if (err != os::kWsaEwouldblock && err != os::kWsaEinprogress) return err;
    const int ready = socket.Wait(os::kWritable, timeout_ms);
    if (ready < 0) return os::LastSocketError();
    if (ready == 0) return 110;
    const int pending = socket.PendingError();
    if (pending < 0) return os::LastSocketError();
    if (pending != 0) {
      os::SetLastSocketError(pending);
      return pending;
    }
    if ((ready & os::kErrored) != 0) {
      // In error without a pending code: report what the connection itself says.
      os::Ipv4Endpoint peer;
      if (socket.GetPeer(&peer) != 0) return os::LastSocketError();
    }
    if ((ready & os::kWritable) == 0) return 111;
  }
  if (socket.SetNonBlocking(false) != 0) return os::LastSocketError();
  return 0;
}

bool CloseSocketField(os::SocketField& field) { return field.Cancel(); }

uint16_t InternetChecksum(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < length; i += 2) {
    uint16_t word;
    std::memcpy(&word, p + i, sizeof(word));
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);  // folding as we go keeps any length in range
  }
  if (i < length) {
    // An odd last byte is the first byte of a word whose second byte is 0.
    uint8_t last[2] = {p[i], 0};
    uint16_t word;
    std::memcpy(&word, last, sizeof(word));
    sum += word;
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

}  // namespace zr
