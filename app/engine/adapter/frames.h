// The client adapter's frame logic: which Ethernet frames that the system
// sends through the virtual adapter become tunnel packets, and the program's
// own answers to the adapter's ARP and DHCP requests (the program plays the
// whole remote network: every address but the client's own resolves to one
// fixed gateway MAC, and the DHCP server hands out the tunnel addresses).
//
// Pure functions over byte buffers: the caller passes the adapter's MAC and
// the tunnel addresses (FrameContext) and a FrameResponder that receives the
// answers (ARP answers as whole frames, DHCP answers as IPv4 packets that the
// responder frames). Every header field is read only after the bytes have
// been checked to be there. No state, no locks; any thread (the adapter
// link's I/O thread in the program, the tests and the fuzzer here).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/core/send_queue.h"
#include "engine/proto/tunnel_addresses.h"

namespace zr {

using MacAddress = std::array<uint8_t, 6>;

// The source of every frame written into the adapter and the address every
// ARP answer gives.
inline constexpr MacAddress kGatewayMac = {0x00, 0x26, 0x5E, 0xEB, 0x47, 0x30};
inline constexpr MacAddress kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline constexpr size_t kEthernetHeader = 14;
inline constexpr size_t kArpAnswerFrame = 42;
inline constexpr size_t kArpBodyMin = 28;
inline constexpr size_t kDhcpMinMessage = 240;
inline constexpr size_t kDhcpAnswerSize = 548;
inline constexpr uint32_t kDhcpLeaseSeconds = 86400;
// Renewal (T1) and rebinding (T2) at one half and seven eighths of the lease.
inline constexpr uint32_t kDhcpRenewalSeconds = kDhcpLeaseSeconds / 2;
inline constexpr uint32_t kDhcpRebindingSeconds = kDhcpLeaseSeconds / 8 * 7;

struct FrameContext {
  MacAddress adapter_mac{};
  TunnelAddressSet addresses = TunnelAddresses::Defaults();
};

// Where the answers go. Implementations copy what they keep.
class FrameResponder {
 public:
  virtual ~FrameResponder() = default;
  // One whole Ethernet frame for the adapter (ARP answers).
  virtual void WriteFrame(const uint8_t* frame, size_t length) = 0;
  // One IPv4 packet for the adapter, to be framed from the gateway MAC to
  // the adapter MAC (DHCP answers).
  virtual void WritePacket(const uint8_t* packet, size_t length) = 0;
  // A DHCP ACK went out.
  virtual void OnDhcpAck() {}
};

// The frame classifier. Returns the IPv4 packet to tunnel (pointing into
// `frame`, not owned, trimmed to the IP total length), or an empty buffer
// when the frame is answered locally or dropped:
//   - to the adapter's own MAC: dropped;
//   - ARP: ArpRespond on the body;
//   - IPv6 and every EtherType but IPv4: dropped;
//   - IPv4 to ff:ff:ff:ff:ff:ff: only a DHCP request (UDP to port 67) is
//     taken, by DhcpRespond (OnDhcpAck when it answered ACK);
//   - IPv4 to the gateway MAC or a 01:00:5E multicast MAC: tunnelled when it
//     comes from the client tunnel address and is not addressed to it; a
//     unicast DHCP request to the gateway address (a renewal) is answered
//     here instead;
//   - anything else: dropped.
// Every IPv4 packet must be well formed (version 4, header and total length
// inside the frame) and not a fragment (more-fragments flag or a non-zero
// offset).
PacketBuffer HandleAdapterFrame(const uint8_t* frame, size_t length, const FrameContext& ctx, FrameResponder* out);

// Answers an ARP request (operation 1, body of 28 bytes or more) whose target
// is not the client tunnel address with a 42-byte frame giving the gateway
// MAC. True when it answered.
bool ArpRespond(const uint8_t* arp, size_t length, const FrameContext& ctx, FrameResponder* out);

enum class DhcpAnswerType : uint8_t { kNone = 0, kOffer = 2, kAck = 5, kNak = 6 };

// The 548-byte answer to one DHCP message (240 bytes and up): OFFER for a
// DISCOVER; ACK for a REQUEST of the client tunnel address (option 50 of 4
// bytes or more, else ciaddr), NAK for another address; nothing for a
// RELEASE, any other type, a missing or empty option 53, or a missing
// requested address. `out` is written only when an answer is returned.
DhcpAnswerType BuildDhcpAnswer(const uint8_t* message, size_t length, const TunnelAddressSet& addresses, uint8_t* out);

// BuildDhcpAnswer, wrapped in UDP (67 -> 68) and IPv4 from the gateway
// address to `destination` (255.255.255.255 for broadcast requests, the
// client's ciaddr for unicast renewals; network order), given to
// out->WritePacket. True only for an ACK.
bool DhcpRespond(const uint8_t* message, size_t length, const FrameContext& ctx, FrameResponder* out,
                 uint32_t destination = 0xFFFFFFFFu);

// An IPv4 packet (20-byte header, no options, header checksum) around a UDP
// datagram (with its checksum). Addresses in network order, ports in host
// order. Returns the packet length (28 + payload length), 0 when `out` is too
// small or the packet would pass 65,535 bytes.
size_t BuildIpv4UdpPacket(uint32_t source, uint16_t source_port, uint32_t destination, uint16_t destination_port,
                          const uint8_t* payload, size_t payload_length, uint8_t* out, size_t capacity);

}  // namespace zr
