// ByteLink: the narrow view of a connected link that the handshakes need
// (the sessions' links of every kind implement it, tests use in-memory pipes
// and loopback sockets), and the whole-record send and receive on top of it.
//
// A handshake runs on its session's thread before the session's send queue
// exists, so it sends and receives directly on the link. Every receive has a
// time-out: RecvExact gives a whole record a deadline, so a peer that is
// silent, or sends a byte now and then, cannot hold the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/send_all.h"

namespace zr {

class ByteLink {
 public:
  virtual ~ByteLink() = default;
  // Bytes taken (possibly fewer than asked), or -1 on failure.
  virtual int Send(const void* data, size_t size) = 0;
  // Bytes received (1..size), 0 when the peer closed, or -1 on failure or when
  // nothing arrived within timeout_ms (a negative time-out waits without limit).
  virtual int Recv(void* data, size_t size, int timeout_ms) = 0;
};

// The time-out of every handshake receive.
inline constexpr uint32_t kHandshakeTimeoutMs = 15000;
// The time a new connection to a LAN server has for its first record: a
// peer that has not sent it by then is dropped.
inline constexpr uint32_t kFirstRecordTimeoutMs = 3000;

// SendAll(link, data, size) sends a whole record (engine/core/send_all.h).

// Receives exactly `size` bytes, asking never for more than are still
// missing, within timeout_ms in all (measured on the program's clock). Returns
// `size` when all came; otherwise -1 when the first receive failed or timed
// out, else the count received before the link closed or failed.
int RecvExact(ByteLink& link, void* data, size_t size, uint32_t timeout_ms);

}  // namespace zr
