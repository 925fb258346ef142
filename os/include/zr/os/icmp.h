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
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr::os {

// True when an echo reply with the same data came back within timeout_ms.
// `address` is in network order; `size` at most 65,000 bytes.
bool IcmpEcho(uint32_t address, const void* data, size_t size, uint32_t timeout_ms);

}  // namespace zr::os
