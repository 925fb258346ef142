// Field access for every wire format of the program: tunnel records, packet
// headers, cloud messages, adapter frames and the control device's requests.
//
// Two layers. The Load/Store functions read or write one field at a pointer
// the caller has already checked; they go byte by byte, so they do not depend
// on the host's byte order or on alignment. Reader and Writer carry the
// bounds themselves: every field read or written is checked against what is
// left; the first one that does not fit leaves the stream failed (ok() is
// false), reads then give 0 and writes nothing, so a parser may read a whole
// header and test ok() once. Big-endian (network order, Be) and
// little-endian (Le) fields; Net16/Net32 copy the bytes as they lie into a
// value kept in network order (addresses and ports).
//
// Header-only and portable; it sits with the OS layer's interfaces because
// the OS layer and the driver host speak these formats too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zr::wire {

inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint32_t LoadBe24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t LoadLe64(const uint8_t* p) { return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32; }

inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void StoreBe24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, static_cast<uint32_t>(v));
  StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A network-order value (an IPv4 address, a port) as its bytes lie in memory.
inline uint32_t LoadNet32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t LoadNet16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void StoreNet32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void StoreNet16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Reads fields in order from [data, data + size).
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), left_(data ? size : 0) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return left_; }
  // The next n bytes (nullptr, and the stream failed, when fewer are left).
  const uint8_t* Take(size_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      left_ = 0;
      return nullptr;
    }
    const uint8_t* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  bool Skip(size_t n) { return Take(n) != nullptr; }
  bool Bytes(void* out, size_t n) {
    const uint8_t* at = Take(n);
    if (at && n) std::memcpy(out, at, n);
    return at != nullptr;
  }
  uint8_t U8() {
    const uint8_t* at = Take(1);
    return at ? at[0] : 0;
  }
  uint16_t Be16() { return Field<uint16_t, 2>(LoadBe16); }
  uint32_t Be32() { return Field<uint32_t, 4>(LoadBe32); }
  uint16_t Le16() { return Field<uint16_t, 2>(LoadLe16); }
  uint32_t Le32() { return Field<uint32_t, 4>(LoadLe32); }
  uint64_t Le64() { return Field<uint64_t, 8>(LoadLe64); }
  uint16_t Net16() { return Field<uint16_t, 2>(LoadNet16); }
  uint32_t Net32() { return Field<uint32_t, 4>(LoadNet32); }

 private:
  template <typename T, size_t N>
  T Field(T (*load)(const uint8_t*)) {
    const uint8_t* at = Take(N);
    return at ? load(at) : T{0};
  }

  const uint8_t* p_;
  size_t left_;
  bool ok_ = true;
};

// Writes fields in order into [data, data + capacity).
class Writer {
 public:
  Writer(uint8_t* data, size_t capacity) : p_(data), left_(data ? capacity : 0) {}

  bool ok() const { return ok_; }
  size_t size() const { return used_; }
  // Room for the next n bytes (nullptr, and the stream failed, when fewer are left).
  uint8_t* Take(size_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      left_ = 0;
      return nullptr;
    }
    uint8_t* at = p_;
    p_ += n;
    left_ -= n;
    used_ += n;
    return at;
  }
  bool Bytes(const void* in, size_t n) {
    uint8_t* at = Take(n);
    if (at && n) std::memcpy(at, in, n);
    return at != nullptr;
  }
  bool Zeros(size_t n) {
    uint8_t* at = Take(n);
    if (at && n) std::memset(at, 0, n);
    return at != nullptr;
  }
  bool U8(uint8_t v) { return Bytes(&v, 1); }
  bool Be16(uint16_t v) { return Field<uint16_t, 2>(StoreBe16, v); }
  bool Be32(uint32_t v) { return Field<uint32_t, 4>(StoreBe32, v); }
  bool Le16(uint16_t v) { return Field<uint16_t, 2>(StoreLe16, v); }
  bool Le32(uint32_t v) { return Field<uint32_t, 4>(StoreLe32, v); }
  bool Le64(uint64_t v) { return Field<uint64_t, 8>(StoreLe64, v); }
  bool Net16(uint16_t v) { return Field<uint16_t, 2>(StoreNet16, v); }
  bool Net32(uint32_t v) { return Field<uint32_t, 4>(StoreNet32, v); }

 private:
  template <typename T, size_t N>
  bool Field(void (*store)(uint8_t*, T), T v) {
    uint8_t* at = Take(N);
    if (at) store(at, v);
    return at != nullptr;
  }

  uint8_t* p_;
  size_t left_;
  size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace zr::wire
