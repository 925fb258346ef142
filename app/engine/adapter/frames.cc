// The adapter's frame classifier and the local ARP and DHCP answers (see
// frames.h). Every read is preceded by a length check against the bytes
// actually there; the answers are built in fixed buffers on the stack.
#include "engine/adapter/frames.h"
#include "zr/wire.h"

#include <atomic>
#include <cstring>

namespace zr {

namespace {

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherArp = 0x0806;
constexpr uint8_t kProtoUdp = 17;
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kDhcpClientPort = 68;
constexpr size_t kUdpHeader = 8;

bool SameMac(const uint8_t* p, const MacAddress& mac) { return std::memcmp(p, mac.data(), 6) == 0; }

// Ones' complement sum of big-endian 16-bit words.
uint32_t SumWords(const uint8_t* p, size_t n, uint32_t acc) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += wire::LoadBe16(p + i);
  if (n & 1) acc += static_cast<uint32_t>(p[n - 1]) << 8;
  return acc;
}

uint16_t Fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

std::atomic<uint16_t> g_ip_id{1};

// The parts of an IPv4 packet the classifier looks at, after its checks.
struct Ipv4View {
  const uint8_t* p = nullptr;
  size_t header = 0;  // bytes
  size_t total = 0;   // bytes, <= the bytes present
  uint8_t protocol = 0;
  uint32_t source = 0;
  uint32_t destination = 0;
  bool fragment = false;  // more fragments follow, or not the first one
};

bool ParseIpv4Header(const uint8_t* p, size_t n, Ipv4View* v) {
  if (n < 20 || (p[0] >> 4) != 4) return false;
  const size_t header = static_cast<size_t>(p[0] & 0x0F) * 4;
  const size_t total = wire::LoadBe16(p + 2);
  if (header < 20 || header > n || total < header || total > n) return false;
  v->p = p;
  v->header = header;
  v->total = total;
  v->protocol = p[9];
  v->source = wire::LoadNet32(p + 12);
  v->destination = wire::LoadNet32(p + 16);
  v->fragment = (wire::LoadBe16(p + 6) & 0x3FFF) != 0;  // MF flag or fragment offset
  return true;
}

// The UDP payload of a datagram to the DHCP server port; false otherwise.
bool DhcpPayload(const Ipv4View& v, const uint8_t** payload, size_t* length) {
  if (v.protocol != kProtoUdp || v.total - v.header < kUdpHeader) return false;
  const uint8_t* udp = v.p + v.header;
  if (wire::LoadBe16(udp + 2) != kDhcpServerPort) return false;
  *payload = udp + kUdpHeader;
  *length = v.total - v.header - kUdpHeader;
  return true;
}

// One option of a DHCP message: value and its length.
struct DhcpOption {
  const uint8_t* value = nullptr;
  size_t length = 0;
  bool found = false;
};

// Walks the options from offset 240 until option 255, the end of the
// message, or an option whose value passes the end (the walk stops there).
// Pad options (0) are single bytes. The first occurrence of a code counts.
void FindDhcpOptions(const uint8_t* m, size_t n, DhcpOption* type53, DhcpOption* requested50) {
  size_t pos = kDhcpMinMessage;
  while (pos < n) {
    const uint8_t code = m[pos];
    if (code == 255) break;
    if (code == 0) {
      ++pos;
      continue;
    }
    if (n - pos < 2) break;
    const size_t len = m[pos + 1];
    if (n - pos - 2 < len) break;
    DhcpOption* slot = code == 53 ? type53 : code == 50 ? requested50 : nullptr;
    if (slot && !slot->found) {
      slot->value = m + pos + 2;
      slot->length = len;
      slot->found = true;
    }
    pos += 2 + len;
  }
}

uint8_t* PutOption(uint8_t* p, uint8_t code, const void* value, uint8_t length) {
  p[0] = code;
  p[1] = length;
  std::memcpy(p + 2, value, length);
  return p + 2 + length;
}

uint8_t* PutOption32(uint8_t* p, uint8_t code, uint32_t host_value) {
  uint8_t v[4];
  wire::StoreBe32(v, host_value);
  return PutOption(p, code, v, 4);
}

uint8_t* PutOptionAddress(uint8_t* p, uint8_t code, uint32_t address) { return PutOption(p, code, &address, 4); }

}  // namespace

size_t BuildIpv4UdpPacket(uint32_t source, uint16_t source_port, uint32_t destination, uint16_t destination_port,
                          const uint8_t* payload, size_t payload_length, uint8_t* out, size_t capacity) {
  const size_t total = 20 + kUdpHeader + payload_length;
  if (total > 65535 || total > capacity) return 0;
  uint8_t* ip = out;
  uint8_t* udp = out + 20;
  std::memset(ip, 0, 28);
  ip[0] = 0x45;
  wire::StoreBe16(ip + 2, static_cast<uint16_t>(total));
  wire::StoreBe16(ip + 4, g_ip_id.fetch_add(1, std::memory_order_relaxed));
  ip[8] = 128;  // time to live
  ip[9] = kProtoUdp;
  wire::StoreNet32(ip + 12, source);
  wire::StoreNet32(ip + 16, destination);
  wire::StoreBe16(ip + 10, Fold(SumWords(ip, 20, 0)));

  const uint16_t udp_length = static_cast<uint16_t>(kUdpHeader + payload_length);
  wire::StoreBe16(udp, source_port);
  wire::StoreBe16(udp + 2, destination_port);
  wire::StoreBe16(udp + 4, udp_length);
  if (payload_length) std::memcpy(udp + kUdpHeader, payload, payload_length);
  // Pseudo header: source, destination, zero + protocol, UDP length.
  uint32_t acc = SumWords(ip + 12, 8, 0);
  acc += kProtoUdp;
  acc += udp_length;
  uint16_t sum = Fold(SumWords(udp, udp_length, acc));
  if (sum == 0) sum = 0xFFFF;  // 0 would mean "no checksum"
  wire::StoreBe16(udp + 6, sum);
  return total;
}

bool ArpRespond(const uint8_t* arp, size_t length, const FrameContext& ctx, FrameResponder* out) {
  if (length < kArpBodyMin) return false;
  if (wire::LoadBe16(arp + 6) != 1) return false;  // not a request
  const uint8_t* sender_mac = arp + 8;
  const uint8_t* sender_ip = arp + 14;
  const uint8_t* target_ip = arp + 24;
  // The client's own address gets no answer (its duplicate-address probe).
  if (wire::LoadNet32(target_ip) == ctx.addresses.client) return false;

  uint8_t f[kArpAnswerFrame];
  std::memcpy(f, sender_mac, 6);
  std::memcpy(f + 6, kGatewayMac.data(), 6);
  wire::StoreBe16(f + 12, kEtherArp);
  wire::StoreBe16(f + 14, 1);           // hardware type Ethernet
  wire::StoreBe16(f + 16, kEtherIpv4);  // protocol type IPv4
  f[18] = 6;
  f[19] = 4;
  wire::StoreBe16(f + 20, 2);  // reply
  std::memcpy(f + 22, kGatewayMac.data(), 6);
  std::memcpy(f + 28, target_ip, 4);
  std::memcpy(f + 32, sender_mac, 6);
  std::memcpy(f + 38, sender_ip, 4);
  if (out) out->WriteFrame(f, sizeof f);
  return true;
}

DhcpAnswerType BuildDhcpAnswer(const uint8_t* m, size_t n, const TunnelAddressSet& a, uint8_t* out) {
  if (n < kDhcpMinMessage) return DhcpAnswerType::kNone;
  DhcpOption type53, requested50;
  FindDhcpOptions(m, n, &type53, &requested50);
  if (!type53.found || type53.length == 0) return DhcpAnswerType::kNone;

  DhcpAnswerType answer = DhcpAnswerType::kNone;
  switch (type53.value[0]) {
    case 1:  // DISCOVER
      answer = DhcpAnswerType::kOffer;
      break;
    case 3: {  // REQUEST
      uint32_t requested = 0;
      if (requested50.found) {
        if (requested50.length < 4) return DhcpAnswerType::kNone;
        requested = wire::LoadNet32(requested50.value);
      } else {
        requested = wire::LoadNet32(m + 12);  // ciaddr
      }
      if (requested == 0) return DhcpAnswerType::kNone;
      answer = requested == a.client ? DhcpAnswerType::kAck : DhcpAnswerType::kNak;
      break;
    }
    default:  // RELEASE (7), DECLINE, INFORM and the rest
      return DhcpAnswerType::kNone;
  }

  std::memset(out, 0, kDhcpAnswerSize);
  out[0] = 2;                          // BOOTREPLY
  out[1] = m[1];                       // htype
  out[2] = m[2];                       // hlen
  std::memcpy(out + 4, m + 4, 4);      // xid
  std::memcpy(out + 28, m + 28, 16);   // chaddr
  std::memcpy(out + 236, m + 236, 4);  // magic cookie
  const uint8_t type = static_cast<uint8_t>(answer);
  uint8_t* p = PutOption(out + 240, 53, &type, 1);
  if (answer == DhcpAnswerType::kNak) {
    p = PutOptionAddress(p, 54, a.gateway);
    *p = 255;
    return answer;
  }
  wire::StoreNet32(out + 16, a.client);   // yiaddr
  wire::StoreNet32(out + 20, a.gateway);  // siaddr
  std::memcpy(out + 44, "DHCPServer", 11);
  p = PutOptionAddress(p, 1, a.netmask);
  p = PutOption(p, 15, "localdomain", 11);
  p = PutOption32(p, 58, kDhcpRenewalSeconds);
  p = PutOption32(p, 59, kDhcpRebindingSeconds);
  p = PutOption32(p, 51, kDhcpLeaseSeconds);
  p = PutOptionAddress(p, 6, a.dns);
  p = PutOptionAddress(p, 3, a.gateway);
  static const uint8_t kNoNetbios[6] = {0x01, 0x04, 0x00, 0x00, 0x00, 0x02};
  p = PutOption(p, 43, kNoNetbios, sizeof kNoNetbios);
  p = PutOptionAddress(p, 54, a.gateway);  // at offset 300
  *p = 255;                                // at offset 306
  return answer;
}

bool DhcpRespond(const uint8_t* message, size_t length, const FrameContext& ctx, FrameResponder* out,
                 uint32_t destination) {
  uint8_t answer[kDhcpAnswerSize];
  const DhcpAnswerType type = BuildDhcpAnswer(message, length, ctx.addresses, answer);
  if (type == DhcpAnswerType::kNone) return false;
  uint8_t packet[28 + kDhcpAnswerSize];
  const size_t n = BuildIpv4UdpPacket(ctx.addresses.gateway, kDhcpServerPort, destination, kDhcpClientPort, answer,
                                      sizeof answer, packet, sizeof packet);
  if (n && out) out->WritePacket(packet, n);
  return type == DhcpAnswerType::kAck;
}

PacketBuffer HandleAdapterFrame(const uint8_t* frame, size_t length, const FrameContext& ctx, FrameResponder* out) {
  PacketBuffer none;
  if (length < kEthernetHeader) return none;
  if (SameMac(frame, ctx.adapter_mac)) return none;
  const uint16_t ether_type = wire::LoadBe16(frame + 12);
  const uint8_t* body = frame + kEthernetHeader;
  const size_t body_length = length - kEthernetHeader;
  if (ether_type == kEtherArp) {
    ArpRespond(body, body_length, ctx, out);
    return none;
  }
  if (ether_type != kEtherIpv4) return none;  // IPv6 (0x86DD) and the rest

  Ipv4View ip;
  if (!ParseIpv4Header(body, body_length, &ip) || ip.fragment) return none;
  const uint8_t* dhcp = nullptr;
  size_t dhcp_length = 0;

  if (SameMac(frame, kBroadcastMac)) {
    if (DhcpPayload(ip, &dhcp, &dhcp_length) && DhcpRespond(dhcp, dhcp_length, ctx, out) && out) out->OnDhcpAck();
    return none;
  }
  const bool multicast = frame[0] == 0x01 && frame[1] == 0x00 && frame[2] == 0x5E;
  if (!SameMac(frame, kGatewayMac) && !multicast) return none;
  const uint32_t client = ctx.addresses.client;
  if (ip.source != client || ip.destination == client) return none;
  // A renewal is sent straight to the DHCP server (the gateway address); the
  // server is this program, so it is answered here, back to the client.
  if (ip.destination == ctx.addresses.gateway && DhcpPayload(ip, &dhcp, &dhcp_length)) {
    if (DhcpRespond(dhcp, dhcp_length, ctx, out, client) && out) out->OnDhcpAck();
    return none;
  }
  PacketBuffer packet;
  packet.data = const_cast<uint8_t*>(body);
  packet.length = static_cast<int32_t>(ip.total);
  packet.owned = false;
  return packet;
}

}  // namespace zr
