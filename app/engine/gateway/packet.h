// IPv4, UDP and transport-checksum helpers of the gateway: the bounds-checked
// reader of client packets and the builders of every answer packet.
//
// ParseIpv4Packet checks each length before reading the field it guards and drops
// what the gateway cannot or must not handle (version other than 4, any
// fragment, header or total length out of range). The builders write
// big-endian fields; addresses and ports stay in network order as they are
// in packets. The IPv4 identification counter is one process-wide atomic;
// everything else is stateless, so any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/send_queue.h"
#include "zr/wire.h"

namespace zr {

// Host order <-> network order.
uint16_t NetToHost16(uint16_t v);
uint16_t HostToNet16(uint16_t v);
uint32_t NetToHost32(uint32_t v);
uint32_t HostToNet32(uint32_t v);

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

// One checked client IPv4 packet; the pointers refer into the caller's bytes.
struct Ipv4View {
  uint8_t protocol = 0;
  uint16_t identification = 0;  // host order
  uint32_t source = 0;          // network order
  uint32_t destination = 0;     // network order
  const uint8_t* payload = nullptr;
  size_t payload_length = 0;
};

// False (drop) unless: at least 20 bytes, version 4, header length 20..total,
// total length within the bytes given, no more-fragments flag and fragment
// offset 0.
bool ParseIpv4Packet(const uint8_t* packet, size_t length, Ipv4View* out);

// RFC 1071 sum of bytes taken as big-endian 16-bit words (an odd last byte
// is padded with zero), added to `sum`: a value equal to the plain sum
// modulo 0xFFFF (what FoldChecksum needs), not necessarily the same bits.
uint32_t SumBigEndianWords(const uint8_t* data, size_t length, uint32_t sum);
// Copies length bytes from `in` to `out` (apart) and adds their sum, as
// SumBigEndianWords(out, length, sum) would: the copy and the sum in one pass.
uint32_t CopySumBigEndianWords(uint8_t* out, const uint8_t* in, size_t length, uint32_t sum);
// Adds to `sum` the sum `part` of bytes that begin `offset` bytes into the
// summed data (words that straddle an odd offset are the byte swap).
uint32_t AddSumAt(uint32_t sum, uint32_t part, size_t offset);
// Folds the carries and complements.
uint16_t FoldChecksum(uint32_t sum);
// The sum of the IPv4 pseudo-header of a segment of `length` bytes, added
// to `sum`.
uint32_t PseudoHeaderSum(uint32_t source, uint32_t destination, uint8_t protocol, size_t length, uint32_t sum);
// The transport checksum (host order) of a segment over the pseudo-header.
uint16_t TransportChecksum(const uint8_t* segment, size_t length, uint32_t source, uint32_t destination,
                           uint8_t protocol);
uint16_t TransportChecksum(const PacketBuffer& segment, uint32_t source, uint32_t destination, uint8_t protocol);

// The next value of the process-wide identification counter (1 first, wraps).
uint16_t NextIpv4Identification();
// Writes a 20-byte IPv4 header for a payload of payload_length bytes at `out`
// (identification 0 takes the counter). False when the total passes 65,535.
bool WriteIpv4Header(uint8_t* out, size_t payload_length, uint32_t source, uint32_t destination, uint8_t protocol,
                     uint16_t identification);

// Allocates *out = header + a copy of payload. True unless the payload is too
// long for one IPv4 packet or memory is short (then *out is empty).
bool BuildIpv4Packet(PacketBuffer* out, const PacketBuffer& payload, uint32_t source, uint32_t destination,
                     uint8_t protocol, uint16_t identification);
// Allocates *out = UDP header + payload with its checksum (one zero pad byte
// past an odd length; out->length is the UDP length).
void BuildUdpPacket(PacketBuffer* out, const PacketBuffer& payload, uint32_t source, uint16_t source_port,
                    uint32_t destination, uint16_t destination_port);

}  // namespace zr
