// Builders of the frames and packets the adapter tests send: Ethernet
// frames, IPv4/UDP packets, DHCP messages and ARP requests, made field by
// field here (not with the code under test), and small readers of answers.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "engine/adapter/frames.h"

namespace zr::test {

using Bytes = std::vector<uint8_t>;

inline constexpr MacAddress kAdapterMac = {0x02, 0x50, 0xF2, 0x11, 0x22, 0x33};
inline constexpr MacAddress kOtherMac = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline uint32_t Addr(const uint8_t* p) {
  uint32_t a;
  std::memcpy(&a, p, 4);
  return a;
}
inline void PutAddr(uint8_t* p, uint32_t a) { std::memcpy(p, &a, 4); }

// RFC 1071 sum over the bytes (0 when a stored checksum is right).
inline uint16_t Checksum(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += Be16(p + i);
  if (n & 1) acc += static_cast<uint32_t>(p[n - 1]) << 8;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

inline Bytes Ethernet(const MacAddress& dst, uint16_t type, const Bytes& body, const MacAddress& src = kAdapterMac) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  f.push_back(static_cast<uint8_t>(type >> 8));
  f.push_back(static_cast<uint8_t>(type));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

struct IpFields {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint8_t protocol = 17;
  uint16_t flags_fragment = 0;  // the 16-bit flags + offset field
};

inline Bytes Ipv4Packet(const IpFields& f, const Bytes& payload) {
  Bytes p(20, 0);
  p[0] = 0x45;
  const size_t total = 20 + payload.size();
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[6] = static_cast<uint8_t>(f.flags_fragment >> 8);
  p[7] = static_cast<uint8_t>(f.flags_fragment);
  p[8] = 64;
  p[9] = f.protocol;
  PutAddr(&p[12], f.src);
  PutAddr(&p[16], f.dst);
  const uint16_t sum = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline Bytes Udp(uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes u(8, 0);
  u[0] = static_cast<uint8_t>(sport >> 8);
  u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8);
  u[3] = static_cast<uint8_t>(dport);
  const size_t n = 8 + payload.size();
  u[4] = static_cast<uint8_t>(n >> 8);
  u[5] = static_cast<uint8_t>(n);
  u.insert(u.end(), payload.begin(), payload.end());
  return u;
}

// A BOOTREQUEST with the given options (code, value...) after the cookie,
// then option 255 unless `end` is false.
inline Bytes DhcpMessage(std::initializer_list<Bytes> options, uint32_t ciaddr = 0, bool end = true) {
  Bytes m(240, 0);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  m[4] = 0xDE;
  m[5] = 0xAD;
  m[6] = 0xBE;
  m[7] = 0xEF;
  PutAddr(&m[12], ciaddr);
  std::memcpy(&m[28], kAdapterMac.data(), 6);
  m[236] = 99;
  m[237] = 130;
  m[238] = 83;
  m[239] = 99;
  for (const Bytes& o : options) m.insert(m.end(), o.begin(), o.end());
  if (end) m.push_back(255);
  return m;
}

inline Bytes Opt(uint8_t code, Bytes value) {
  Bytes o{code, static_cast<uint8_t>(value.size())};
  o.insert(o.end(), value.begin(), value.end());
  return o;
}

inline Bytes AddrBytes(uint32_t a) {
  Bytes b(4);
  PutAddr(b.data(), a);
  return b;
}

inline Bytes ArpRequest(uint16_t op, uint32_t sender_ip, uint32_t target_ip, const MacAddress& sender = kAdapterMac) {
  Bytes a{0, 1, 8, 0, 6, 4, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op)};
  a.insert(a.end(), sender.begin(), sender.end());
  Bytes sip = AddrBytes(sender_ip), tip = AddrBytes(target_ip);
  a.insert(a.end(), sip.begin(), sip.end());
  a.insert(a.end(), 6, 0);
  a.insert(a.end(), tip.begin(), tip.end());
  return a;
}

// A DHCP request frame as a client in the INIT/SELECTING/REQUESTING states
// sends it: broadcast, from 0.0.0.0:68 to 255.255.255.255:67.
inline Bytes DhcpBroadcastFrame(const Bytes& message) {
  IpFields ip;
  ip.src = 0;
  ip.dst = 0xFFFFFFFFu;
  return Ethernet(kBroadcastMac, 0x0800, Ipv4Packet(ip, Udp(68, 67, message)));
}

// The options of a DHCP answer in order: (code, offset of the code byte).
inline std::vector<std::pair<uint8_t, size_t>> OptionLayout(const uint8_t* m, size_t n) {
  std::vector<std::pair<uint8_t, size_t>> out;
  size_t pos = 240;
  while (pos < n) {
    out.emplace_back(m[pos], pos);
    if (m[pos] == 255 || pos + 1 >= n) break;
    pos += 2 + m[pos + 1];
  }
  return out;
}

}  // namespace zr::test
