// The system's ICMP echo ("ping") service.
//
// IcmpEcho sends one echo request carrying `data` to an IPv4 address and
// waits for its reply. Windows: IP Helper's IcmpCreateFile / IcmpSendEcho,
// with iphlpapi.dll loaded from the system directory only (never from the
// program's or the current directory), once per process. Linux: an ICMP
// datagram socket (unprivileged ping, allowed by net.ipv4.ping_group_range),
// else a raw ICMP socket (needs privilege). Blocks the calling thread for
// at most about timeout_ms. Any thread; no shared state beyond the library
// handle.
//
// IcmpEchoChannel is one long-lived echo endpoint for many requests at once:
// Send puts a request on the wire and returns at once, and the replies to
// this channel's requests are taken with TakeReply (never blocking) after
// WaitReadable. The caller tells its requests apart by the sequence number
// it chose, and checks the source address and the data. Linux: the same two
// socket kinds as IcmpEcho, opened once, non-blocking; a raw socket only
// lets echo replies through (ICMP_FILTER) and keeps those carrying the
// channel's own identifier. Windows offers none (Open returns null): callers
// then use IcmpEcho, one blocking call per request. Send and TakeReply may be
// called from several threads at once; a reply is handed to one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zr::os {

// True when an echo reply with the same data came back within timeout_ms.
// `address` is in network order; `size` at most 65,000 bytes.
bool IcmpEcho(uint32_t address, const void* data, size_t size, uint32_t timeout_ms);

// One echo reply: where it came from (network order), its sequence number
// and its data (after the 8-byte ICMP header).
struct IcmpEchoReply {
  uint32_t address = 0;
  uint16_t sequence = 0;
  std::vector<uint8_t> data;
};

class IcmpEchoChannel {
 public:
  virtual ~IcmpEchoChannel() = default;
  // A new channel, or null when the system offers none (or refuses the
  // caller the sockets it needs).
  static std::unique_ptr<IcmpEchoChannel> Open();

  // Sends one echo request with this sequence number and data (at most
  // 65,000 bytes) to the address (network order); false when refused.
  virtual bool Send(uint32_t address, uint16_t sequence, const void* data, size_t size) = 0;
  // Takes one waiting reply to this channel's requests: true with *reply
  // filled, false when none waits. Never blocks.
  virtual bool TakeReply(IcmpEchoReply* reply) = 0;
  // Blocks until a reply may be waiting or timeout_ms have passed.
  virtual void WaitReadable(uint32_t timeout_ms) = 0;
};

}  // namespace zr::os
