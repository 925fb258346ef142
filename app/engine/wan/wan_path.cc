// The data path shared by both WAN links: a relayed link carries the tunnel
// on the relay's TCP socket, a punched one on its UDT connection. A call holds
// a strong reference to the relay socket while it uses it, so a Close from
// another thread (which empties the fields and wakes the call) never frees it
// mid-call; a closed UDT handle makes the UDT call fail.
#include "engine/wan/wan_links.h"

#include <algorithm>
#include <cstdint>

namespace zr {

int WanPathSend(os::SocketField& relay, UdtField& udt, const void* data, size_t length) {
  if (os::SocketPtr r = relay.Get()) return r->Send(data, length);
  return udt.Send(data, int(std::min<size_t>(length, INT32_MAX)));
}

int WanPathRecv(os::SocketField& relay, UdtField& udt, void* buffer, size_t capacity, int timeout_ms) {
  if (os::SocketPtr r = relay.Get()) {
    if (timeout_ms >= 0 && r->Wait(os::kReadable, timeout_ms) <= 0) {
      os::SetLastSocketError(os::kWsaEtimedout);
      return -1;
    }
    return r->Recv(buffer, capacity);
  }
  const UdtSocket u = udt.Get();
  if (u > 0) return UdtRecv(u, buffer, int(capacity), timeout_ms);
  return -1;
}

}  // namespace zr
