// IPv4/UDP parsing and building; see packet.h.
#include "engine/gateway/packet.h"

#include <atomic>
#include <bit>
#include <cstring>

namespace zr {
namespace {
// Shared by all threads that build headers. It starts at 0 and NextIpv4Identification returns the
// value after the increment, so the first one handed out is 1.
std::atomic<uint16_t> g_identification{0};

constexpr uint16_t Swap16(uint16_t v) {
  // The shift runs in int, so bits pass above the low 16 and the cast drops them: 0x1234 gives
  // 0x123412, cut to 0x3412.
  if constexpr (std::endian::native == std::endian::little) return static_cast<uint16_t>(v << 8 | v >> 8);
  return v;
}
constexpr uint32_t Swap32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    return v << 24 | (v & 0xff00u) << 8 | (v >> 8 & 0xff00u) | v >> 24;
  }
  return v;
}
}  // namespace

// A byte swap undoes itself, so both directions of each pair share one function, and on a
// big-endian machine both return the value unchanged.
uint16_t NetToHost16(uint16_t v) { return Swap16(v); }
uint16_t HostToNet16(uint16_t v) { return Swap16(v); }
uint32_t NetToHost32(uint32_t v) { return Swap32(v); }
uint32_t HostToNet32(uint32_t v) { return Swap32(v); }

// Writes *out only after the last check has passed, so a rejected packet leaves the caller's view
// as it was.
bool ParseIpv4Packet(const uint8_t* p, size_t length, Ipv4View* out) {
  if (p == nullptr || length < 20) return false;
  if ((p[0] >> 4) != 4) return false;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and larger values mean
  // options, which the payload pointer skips.
  const size_t header = static_cast<size_t>(p[0] & 0x0f) * 4;
  const size_t total = wire::LoadBe16(p + 2);
  // A total below the bytes given is accepted. The surplus is trailing data and stays out of
  // payload_length, which is taken from total; total >= header keeps that subtraction from
  // wrapping.
  if (header < 20 || total < header || total > length) return false;
  const uint16_t frag = wire::LoadBe16(p + 6);
  // The don't-fragment bit (0x4000) is in neither mask, so packets that carry it pass.
  if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) return false;  // MF set or offset non-zero
  out->identification = wire::LoadBe16(p + 4);
  out->protocol = p[9];
  out->source = wire::LoadNet32(p + 12);
  out->destination = wire::LoadNet32(p + 16);
  out->payload = p + header;
  out->payload_length = total - header;
  return true;
}

namespace {

// SumBigEndianWords of `data`, and with kCopy the bytes copied to `out` on
// the way (one pass over them).
template <bool kCopy>
uint32_t SumWords(uint8_t* __restrict out, const uint8_t* __restrict data, size_t length, uint32_t sum) {
  // Worked example for the bytes 12 34 56 78: the word loads as 0x78563412, folds to 0x3412 +
  // 0x7856 = 0xAC68 and swaps to 0x68AC, which is 0x1234 + 0x5678.
  if constexpr (std::endian::native == std::endian::little) {
    // 32-bit words in the machine's order added into 64 bits: no carry is
    // lost below 2^32 words, and the loop has no carry chain, so the
    // compiler runs it several words per instruction. A one's-complement
    // sum taken in the other byte order is the byte-swap of the right one
    // (RFC 1071), so fold and swap at the end.
    uint64_t s = 0;
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
      uint32_t w;
      std::memcpy(&w, data + i, 4);
      if constexpr (kCopy) std::memcpy(out + i, &w, 4);
      s += w;
    }
    if constexpr (kCopy) {
      if (i < length) std::memcpy(out + i, data + i, length - i);
    }
    s = (s & 0xffffffffu) + (s >> 32);  // room for the tail's carries
    // At most three bytes are left here, starting at a multiple of four. They are added low byte
    // first, to agree with the byte order of the words already in s.
    for (; i + 1 < length; i += 2) s += uint64_t{data[i]} | uint64_t{data[i + 1]} << 8;
    // An odd last byte goes in as the low half. The swap below makes it the high half, which
    // equals padding it with a zero byte.
    if (i < length) s += data[i];
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    // The caller's sum is already in big-endian word order, so it may join only after s has been
    // swapped; adding it earlier would swap it too.
    uint64_t r = uint64_t{sum} + (((s & 0xff) << 8) | (s >> 8));
    while (r >> 32) r = (r & 0xffffffffu) + (r >> 32);
    return static_cast<uint32_t>(r);
  } else {
    if constexpr (kCopy) std::memcpy(out, data, length);
    uint64_t s = sum;
    size_t i = 0;
    for (; i + 1 < length; i += 2) s += uint32_t{data[i]} << 8 | data[i + 1];
    if (i < length) s += uint32_t{data[i]} << 8;
    while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
    return static_cast<uint32_t>(s);
  }
}

}  // namespace

uint32_t SumBigEndianWords(const uint8_t* data, size_t length, uint32_t sum) {
  return SumWords<false>(nullptr, data, length, sum);
}

uint32_t CopySumBigEndianWords(uint8_t* out, const uint8_t* in, size_t length, uint32_t sum) {
  return SumWords<true>(out, in, length, sum);
}

// Lets pieces be summed separately and joined later. Only the parity of offset matters, because
// words repeat every two bytes.
uint32_t AddSumAt(uint32_t sum, uint32_t part, size_t offset) {
  if (offset & 1) {
    // A one's-complement sum taken one byte over is the byte swap of the
    // folded sum (RFC 1071).
    const uint16_t folded = static_cast<uint16_t>(~FoldChecksum(part));
    // Bytes 01 02 sum to 0x0102 alone, but at an odd offset they fill 00 01 and 02 00, which sum
    // to 0x0201, the swapped value.
    part = static_cast<uint32_t>(((folded & 0xff) << 8) | (folded >> 8));
  }
  const uint64_t r = uint64_t{sum} + part;
  // One end-around carry is enough: the largest case, 0xffffffff + 0xffffffff, becomes 0xfffffffe
  // + 1 and still fits 32 bits.
  return static_cast<uint32_t>((r & 0xffffffffu) + (r >> 32));
}

// Folding loops because a fold can carry again: 0x1FFFF becomes 0x10000, then 1, and the
// complement returned is 0xFFFE.
uint16_t FoldChecksum(uint32_t sum) {
  uint64_t s = sum;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s & 0xffff);
}

// The pseudo-header has an even 12 bytes, so the segment's sum can be chained onto this one
// without a swap.
uint32_t PseudoHeaderSum(uint32_t source, uint32_t destination, uint8_t protocol, size_t length, uint32_t sum) {
  uint8_t pseudo[12];
  wire::StoreNet32(pseudo, source);
  wire::StoreNet32(pseudo + 4, destination);
  pseudo[8] = 0;
  pseudo[9] = protocol;
  wire::StoreBe16(pseudo + 10, static_cast<uint16_t>(length));
  return SumBigEndianWords(pseudo, sizeof pseudo, sum);
}

uint16_t TransportChecksum(const uint8_t* segment, size_t length, uint32_t source, uint32_t destination,
                           uint8_t protocol) {
  // The checksum field is summed like any other bytes, so a caller computing a new checksum must
  // zero it first.
  return FoldChecksum(SumBigEndianWords(segment, length, PseudoHeaderSum(source, destination, protocol, length, 0)));
}

uint16_t TransportChecksum(const PacketBuffer& segment, uint32_t source, uint32_t destination, uint8_t protocol) {
  if (segment.data == nullptr || segment.length < 0) return 0;
  return TransportChecksum(segment.data, static_cast<size_t>(segment.length), source, destination, protocol);
}

uint16_t NextIpv4Identification() {
  // The cast wraps 65535 + 1 to 0. Relaxed order suffices because no other data is published
  // through the counter.
  return static_cast<uint16_t>(g_identification.fetch_add(1, std::memory_order_relaxed) + 1);
}

bool WriteIpv4Header(uint8_t* h, size_t payload_length, uint32_t source, uint32_t destination, uint8_t protocol,
                     uint16_t identification) {
  // Fails before h is touched or the counter advances.
  if (payload_length > 65535 - 20) return false;
  const uint16_t counter = NextIpv4Identification();  // advances on every build
  // Also zeroes the checksum field, which has to read as zero when the header is summed below.
  std::memset(h, 0, 20);
  h[0] = 0x45;
  wire::StoreBe16(h + 2, static_cast<uint16_t>(20 + payload_length));
  wire::StoreBe16(h + 4, identification != 0 ? identification : counter);
  h[6] = 0x40;  // don't fragment
  h[8] = 46;
  h[9] = protocol;
  wire::StoreNet32(h + 12, source);
  wire::StoreNet32(h + 16, destination);
  // Has to come last, since the sum covers every other field of the header.
  wire::StoreBe16(h + 10, FoldChecksum(SumBigEndianWords(h, 20, 0)));
  return true;
}

bool BuildIpv4Packet(PacketBuffer* out, const PacketBuffer& payload, uint32_t source, uint32_t destination,
                     uint8_t protocol, uint16_t identification) {
  // Emptied first, so the early return for an overlong payload leaves *out empty.
  out->Init();
  const size_t n = payload.length > 0 ? static_cast<size_t>(payload.length) : 0;
  if (n > 65535 - 20) return false;
  *out = PacketBuffer::Allocate(static_cast<int32_t>(20 + n));
  if (out->data == nullptr) return false;
  // The result can be ignored: n has already passed the same limit this call tests.
  WriteIpv4Header(out->data, n, source, destination, protocol, identification);
  if (n) std::memcpy(out->data + 20, payload.data, n);
  return true;
}

void BuildUdpPacket(PacketBuffer* out, const PacketBuffer& payload, uint32_t source, uint16_t source_port,
                    uint32_t destination, uint16_t destination_port) {
  out->Init();
  const size_t n = payload.length > 0 ? static_cast<size_t>(payload.length) : 0;
  // 28 is the IPv4 header's 20 bytes plus the UDP header's 8, so the result still fits one IPv4
  // packet.
  if (n > 65535 - 28) return;
  // The buffer is rounded up to an even size. A 5-byte payload gives length 13, 14 bytes allocated
  // and a zero at index 13, while out->length is set to 13.
  const size_t length = n + 8;
  *out = PacketBuffer::Allocate(static_cast<int32_t>(length + (length & 1)));
  if (out->data == nullptr) return;
  wire::StoreNet16(out->data, source_port);
  wire::StoreNet16(out->data + 2, destination_port);
  wire::StoreBe16(out->data + 4, static_cast<uint16_t>(length));
  wire::StoreBe16(out->data + 6, 0);
  if (n) std::memcpy(out->data + 8, payload.data, n);
  if (length & 1) out->data[length] = 0;
  out->length = static_cast<int32_t>(length);
  wire::StoreBe16(out->data + 6, TransportChecksum(out->data, length, source, destination, kProtoUdp));
}

}  // namespace zr
