// Sending a whole buffer through a channel that may take only part of it per
// call (a socket, a link, a ByteLink): one loop for every such channel.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace zr {

// Calls channel.Send(bytes, count) (which returns the bytes taken, or <= 0 on
// failure) as often as it takes part of the rest. Returns the count sent:
// `size` when all went, less when a call failed.
template <typename Channel>
size_t SendAll(Channel& channel, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (sent < size) {
    const size_t ask = std::min<size_t>(size - sent, INT_MAX);
    const int n = channel.Send(p + sent, ask);
    if (n <= 0) break;
    sent += std::min(static_cast<size_t>(n), ask);
  }
  return sent;
}

}  // namespace zr
