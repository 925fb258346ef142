// The TCP relay's limit: stale relays go first; when none is stale and room
// is needed, the one idle longest. Called by the reader thread when a new
// relay is made (TCP or UDP) and the table is full.
#include "engine/gateway/gateway_internal.h"
#include "engine/gateway/tcp_relay_internal.h"
#include "zr/os/clock.h"

namespace zr::gw {
namespace tcp {

bool IsStale(const TcpConItem& c, uint64_t now) {
  const uint64_t idle = Elapsed(now, c.last_activity);
  return idle > 120000 || (c.state == kConnecting && idle > 15000) ||
         ((c.state == kSynAckSent || c.state == kClosing) && idle > 5000);
}

}  // namespace tcp

using namespace tcp;

size_t EvictTcpConnection(bool idle_only) {
  auto& t = TheTable();
  std::lock_guard<CCriticalSection> g(t.lock);
  const uint64_t now = os::TickCount64();
  size_t evicted = 0;
  TcpConItem* oldest = nullptr;
  for (auto it = t.items.begin(); it != t.items.end();) {
    TcpConItem& c = *it->second;
    ++it;
    if (IsStale(c, now)) {
      if (oldest == &c) oldest = nullptr;
      if (c.closed)
        Remove(c.key);
      else
        Abort(c);
      ++evicted;
    } else if (!oldest ||
               SeqBefore(static_cast<uint32_t>(c.last_activity), static_cast<uint32_t>(oldest->last_activity))) {
      oldest = &c;
    }
  }
  if (evicted == 0 && oldest && !idle_only) {
    if (oldest->closed)
      Remove(oldest->key);
    else
      Abort(*oldest);
    evicted = 1;
  }
  return evicted;
}

}  // namespace zr::gw
