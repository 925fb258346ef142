// TUN/TAP offloads: cutting large segments, completing checksums, joining
// segments; see zr/os/tun_offload.h.
#include "zr/os/tun_offload.h"

#include <algorithm>
#include <cstring>

#include "zr/wire.h"

namespace zr::os::tun_offload {

namespace {

// The one's-complement sum of big-endian 16-bit words, folded to 16 bits.
// Four bytes a step: 2^16 is 1 modulo 0xFFFF, so a 32-bit word adds what
// its two halves add.
uint32_t Sum(const uint8_t* p, size_t n, uint64_t s = 0) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) s += wire::LoadBe32(p + i);
  for (; i + 1 < n; i += 2) s += wire::LoadBe16(p + i);
  if (i < n) s += uint32_t{p[i]} << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint32_t>(s);
}

void FixIpChecksum(uint8_t* ip, size_t header) {
  wire::StoreBe16(ip + 10, 0);
  wire::StoreBe16(ip + 10, static_cast<uint16_t>(~Sum(ip, header)));
}

// The sum of the IPv4 pseudo-header of a transport segment of `length` bytes.
uint32_t PseudoSum(const uint8_t* ip, size_t length) { return Sum(ip + 12, 8, uint64_t{ip[9]} + length); }

// Completes the TCP checksum of a segment whose checksum field is zero.
void FixTcpChecksum(uint8_t* ip, size_t header, size_t total) {
  uint8_t* tcp = ip + header;
  wire::StoreBe16(tcp + 16, 0);
  wire::StoreBe16(tcp + 16, static_cast<uint16_t>(~Sum(tcp, total - header, PseudoSum(ip, total - header))));
}

// A frame that may start or extend a joined segment: (on a TAP an IPv4
// EtherType, then) IPv4 without options or fragments, TCP with a payload and
// only ACK (and PSH) set. Sets the TCP header's length.
bool Joinable(const Piece& f, size_t link, size_t* tcp_header) {
  if (f.size < link + 40) return false;
  if (link != 0 && (link < 14 || f.data[12] != 0x08 || f.data[13] != 0x00)) return false;
  const uint8_t* p = f.data + link;
  const size_t n = f.size - link;
  if (p[0] != 0x45 || p[9] != 6 || (wire::LoadBe16(p + 6) & 0x3FFF) != 0) return false;
  if (wire::LoadBe16(p + 2) != n) return false;
  const size_t th = static_cast<size_t>(p[20 + 12] >> 4) * 4;
  if (th < 20 || 20 + th >= n) return false;  // no payload: nothing to join
  if ((p[20 + 13] & ~0x08) != 0x10) return false;
  *tcp_header = th;
  return true;
}

}  // namespace

VnetHeader LoadVnetHeader(const uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gso_type = p[1];
  std::memcpy(&h.hdr_len, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.csum_start, p + 6, 2);
  std::memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

void StoreVnetHeader(uint8_t* p, const VnetHeader& h) {
  p[0] = h.flags;
  p[1] = h.gso_type;
  std::memcpy(p + 2, &h.hdr_len, 2);
  std::memcpy(p + 4, &h.gso_size, 2);
  std::memcpy(p + 6, &h.csum_start, 2);
  std::memcpy(p + 8, &h.csum_offset, 2);
}

void Expand(uint8_t* packet, size_t length, const VnetHeader& h, size_t link, const PacketOut& out) {
  if (h.gso_type == kGsoNone) {
    // A partial checksum: the field holds the pseudo-header's sum; the sum
    // from csum_start to the end completes it.
    if ((h.flags & kNeedsChecksum) && h.csum_start < length && size_t{h.csum_start} + h.csum_offset + 2 <= length) {
      uint8_t* field = packet + h.csum_start + h.csum_offset;
      uint16_t sum = static_cast<uint16_t>(~Sum(packet + h.csum_start, length - h.csum_start));
      const bool udp = length >= link + 20 && (packet[link] >> 4) == 4 && packet[link + 9] == 17;
      if (udp && sum == 0) sum = 0xFFFF;  // a UDP checksum of 0 means none
      wire::StoreBe16(field, sum);
    }
    out(packet, length);
    return;
  }
  uint8_t* ip = packet + link;
  if ((h.gso_type & ~kGsoEcn) != kGsoTcpV4 || length < link + 40 || (ip[0] >> 4) != 4 || ip[9] != 6) return;
  const size_t ihl = static_cast<size_t>(ip[0] & 15) * 4;
  if (ihl < 20 || link + ihl + 20 > length) return;
  const size_t th = static_cast<size_t>(ip[ihl + 12] >> 4) * 4;
  const size_t hl = link + ihl + th;
  const size_t mss = h.gso_size;
  if (th < 20 || hl > length || mss == 0) return;
  std::vector<uint8_t> seg(hl + mss);
  const uint32_t seq = wire::LoadBe32(ip + ihl + 4);
  const uint8_t flags = ip[ihl + 13];
  uint16_t id = wire::LoadBe16(ip + 4);
  for (size_t off = hl; off < length; off += mss) {
    const size_t len = std::min(mss, length - off);
    std::memcpy(seg.data(), packet, hl);
    std::memcpy(seg.data() + hl, packet + off, len);
    uint8_t* sip = seg.data() + link;
    const size_t total = ihl + th + len;
    wire::StoreBe16(sip + 2, static_cast<uint16_t>(total));
    wire::StoreBe16(sip + 4, id++);
    wire::StoreBe32(sip + ihl + 4, seq + static_cast<uint32_t>(off - hl));
    uint8_t f = flags;
    if (off != hl) f &= static_cast<uint8_t>(~0x80);           // CWR on the first piece only
    if (off + len < length) f &= static_cast<uint8_t>(~0x09);  // FIN and PSH on the last only
    sip[ihl + 13] = f;
    FixIpChecksum(sip, ihl);
    FixTcpChecksum(sip, ihl, total);
    out(seg.data(), link + total);
  }
}

void WriteJoined(const Piece* batch, size_t count, size_t link, std::vector<uint8_t>* scratch, const PiecesOut& write) {
  // At most one piece per frame joined, and the header.
  thread_local std::vector<Piece> pieces;
  scratch->resize(kVnetHeader + link + 20 + 60);  // up to the largest TCP header
  uint8_t* out = scratch->data();
  size_t i = 0;
  while (i < count) {
    const Piece& first = batch[i];
    size_t th = 0;
    size_t j = i + 1;
    VnetHeader h;
    if (Joinable(first, link, &th)) {
      const uint8_t* f = first.data + link;
      const size_t hl = 20 + th;
      const size_t mss = first.size - link - hl;
      size_t total = first.size - link;
      uint32_t next_seq = wire::LoadBe32(f + 24) + static_cast<uint32_t>(mss);
      bool push = (f[33] & 0x08) != 0;
      while (j < count) {
        const Piece& next = batch[j];
        size_t qth = 0;
        if (!Joinable(next, link, &qth) || qth != th) break;
        const uint8_t* q = next.data + link;
        const size_t payload = next.size - link - hl;
        if (payload > mss || total + payload > kMaxJoined) break;
        // The same link header, connection and acknowledgement, the next
        // bytes, the same window and options.
        if (std::memcmp(next.data, first.data, link) != 0 || std::memcmp(q + 12, f + 12, 8) != 0 ||
            std::memcmp(q + 20, f + 20, 4) != 0 || wire::LoadBe32(q + 24) != next_seq ||
            std::memcmp(q + 28, f + 28, 4) != 0 || std::memcmp(q + 34, f + 34, 2) != 0 ||
            std::memcmp(q + 40, f + 40, th - 20) != 0) {
          break;
        }
        next_seq += static_cast<uint32_t>(payload);
        total += payload;
        push = push || (q[33] & 0x08) != 0;
        ++j;
        if (payload < mss) break;  // a short segment ends the run
      }
      if (j - i > 1) {
        // The first frame's headers, changed to cover the whole run.
        uint8_t* frame = out + kVnetHeader;
        std::memcpy(frame, first.data, link + hl);
        uint8_t* ip = frame + link;
        if (push) ip[33] |= 0x08;
        wire::StoreBe16(ip + 2, static_cast<uint16_t>(total));
        FixIpChecksum(ip, 20);
        // The receiver takes the checksum as done (partial, offloaded): the
        // field holds the pseudo-header's sum, as offloading senders leave it.
        wire::StoreBe16(ip + 36, static_cast<uint16_t>(PseudoSum(ip, total - 20)));
        h.flags = kNeedsChecksum;
        h.gso_type = kGsoTcpV4;
        h.hdr_len = static_cast<uint16_t>(link + hl);
        h.gso_size = static_cast<uint16_t>(mss);
        h.csum_start = static_cast<uint16_t>(link + 20);
        h.csum_offset = 16;
        StoreVnetHeader(out, h);
        pieces.clear();
        pieces.push_back({out, kVnetHeader + link + hl});
        for (size_t k = i; k < j; ++k) pieces.push_back({batch[k].data + link + hl, batch[k].size - link - hl});
        write(pieces.data(), pieces.size());
        i = j;
        continue;
      }
    }
    StoreVnetHeader(out, h);
    const Piece alone[2] = {{out, kVnetHeader}, first};
    write(alone, 2);
    ++i;
  }
}

void WriteJoined(const std::deque<std::vector<uint8_t>>& batch, size_t link, std::vector<uint8_t>* scratch,
                 const PacketOut& write) {
  thread_local std::vector<Piece> frames;
  frames.clear();
  for (const auto& f : batch) frames.push_back({f.data(), f.size()});
  // Each output gathered into one buffer after the header that the pieces
  // begin with.
  thread_local std::vector<uint8_t> header;
  WriteJoined(frames.data(), frames.size(), link, &header, [&](const Piece* pieces, size_t n) {
    size_t at = 0;
    for (size_t k = 0; k < n; ++k) at += pieces[k].size;
    scratch->resize(std::max(at, kVnetHeader + link + 65535));
    uint8_t* out = scratch->data();
    at = 0;
    for (size_t k = 0; k < n; ++k) {
      std::memcpy(out + at, pieces[k].data, pieces[k].size);
      at += pieces[k].size;
    }
    write(out, at);
  });
}

}  // namespace zr::os::tun_offload
