// Little-endian and network-order field access for the tunnel's wire formats.
// Byte-by-byte, so it is independent of the host's byte order and alignment;
// callers check the bounds before they call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zr::wire {

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// An IPv4 address kept in network order in a uint32_t (its bytes in memory
// are the address's bytes): copied as it is.
inline uint32_t LoadNet32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void StoreNet32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace zr::wire
