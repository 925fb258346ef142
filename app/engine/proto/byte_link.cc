// Whole-record send and receive over a ByteLink (see byte_link.h).
#include "engine/proto/byte_link.h"

#include <algorithm>
#include <climits>

#include "zr/os/clock.h"

namespace zr {

int RecvExact(ByteLink& link, void* data, size_t size, uint32_t timeout_ms) {
  auto* p = static_cast<uint8_t*>(data);
  const uint64_t deadline = os::TickCount64() + timeout_ms;
  size_t got = 0;
  while (got < size) {
    const uint64_t now = os::TickCount64();
    if (now >= deadline) {
      // Out of time: a time-out before the first byte reads like a failure.
      if (got == 0) return -1;
      break;
    }
    const uint64_t left = deadline - now;
    const int wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    const size_t ask = std::min<size_t>(size - got, INT_MAX);
    const int n = link.Recv(p + got, ask, wait);
    if (n <= 0) {
      if (n < 0 && got == 0) return -1;
      break;
    }
    got += std::min(static_cast<size_t>(n), ask);
  }
  return static_cast<int>(got);
}

}  // namespace zr
