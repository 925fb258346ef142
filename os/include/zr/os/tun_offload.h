// Checksum and segmentation offloads of a Linux TUN or TAP device opened
// with a virtio-net header (IFF_VNET_HDR, TUNSETOFFLOAD with TUN_F_CSUM and
// TUN_F_TSO4), so the kernel's stack runs once per large segment instead of
// once per packet, while whoever sits behind the device still sees plain
// packets of the link's size.
//
// Read side (Expand): a packet the kernel hands over may carry a partial
// checksum (completed here) or be one large TCP segment, which is cut into
// gso_size pieces, each with its own IPv4 identification, sequence number,
// flags and checksums, as the kernel would have sent them.
//
// Write side (WriteJoined): consecutive in-order data segments of one TCP
// connection found queued together are joined into one large segment (as
// GRO does): the same addresses, ports, acknowledgement, window and options,
// each segment's sequence number the end of the one before, none longer than
// the first and only the last shorter; ACK (and PSH) alone set. The joined
// segment goes to the kernel with a partial checksum, the kernel cuts it
// again if it forwards it. Anything else is written as it is.
//
// `link` is the link header before the IPv4 header: 0 for a TUN, 14 for a
// TAP (whose joined frames must also share the Ethernet header). Portable
// code: the header layout is declared here, in the machine's byte order as
// a device without TUNSETVNETLE uses it on a little-endian machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace zr::os::tun_offload {

struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
inline constexpr size_t kVnetHeader = 10;
inline constexpr uint8_t kNeedsChecksum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoEcn = 0x80;
// The IPv4 total length a joined segment may reach.
inline constexpr size_t kMaxJoined = 65535 - 100;

VnetHeader LoadVnetHeader(const uint8_t* p);
void StoreVnetHeader(uint8_t* p, const VnetHeader& h);

using PacketOut = std::function<void(const uint8_t* packet, size_t length)>;

// One packet read from the device (after its header). Gives `out` the
// packet itself (checksum completed when partial) or, for a large TCP
// segment, each piece; a large segment of another kind is dropped.
void Expand(uint8_t* packet, size_t length, const VnetHeader& h, size_t link, const PacketOut& out);

// Writes `batch` in order through `write` (each output a header and a
// packet), joining what can be joined; `scratch` is reused between calls.
void WriteJoined(const std::deque<std::vector<uint8_t>>& batch, size_t link, std::vector<uint8_t>* scratch,
                 const PacketOut& write);

// The same over frames that lie where their owner keeps them, each output
// given as pieces to write one after another (a gather write): the header
// with the first frame's headers, from `scratch`, then the frames' payloads
// where they lie. The frames are only read.
struct Piece {
  const uint8_t* data;
  size_t size;
};
using PiecesOut = std::function<void(const Piece* pieces, size_t count)>;
void WriteJoined(const Piece* frames, size_t count, size_t link, std::vector<uint8_t>* scratch, const PiecesOut& write);

}  // namespace zr::os::tun_offload
