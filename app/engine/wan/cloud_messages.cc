// Builders and parsers of the cloud-link, relay, address-server and punching
// messages (see cloud_messages.h). Pure functions over byte buffers; every
// read is preceded by a check of the length given.
#include "engine/wan/cloud_messages.h"
#include "zr/wire.h"

#include <algorithm>
#include <cstring>

namespace zr {

namespace {

// A NUL-terminated text within a field; a field without a NUL gives all of it.
std::string FieldText(const uint8_t* p, size_t size) {
  // A field filled to its last byte has no NUL; the search then ends at p + size, so nothing
  // beyond the field is read.
  const auto* end = std::find(p, p + size, uint8_t{0});
  return std::string(reinterpret_cast<const char*>(p), size_t(end - p));
}

constexpr uint8_t kChangeCipherSpec[6] = {0x14, 0x03, 0x01, 0x00, 0x01, 0x01};
constexpr size_t kMaxHostName = 200;

}  // namespace

// Lays out a TLS 1.0 ClientHello with r and the encrypted V in the 32-byte session id. The host
// name comes last, so everything before it has a fixed offset and only the length fields vary. An
// empty or overlong name gives an empty vector, which the caller must check.
std::vector<uint8_t> BuildLinkHello(const LinkHelloFields& f) {
  const size_t name = f.host_name.size();
  if (name == 0 || name > kMaxHostName) return {};
  std::vector<uint8_t> b(kLinkHelloBaseSize + name, 0);
  b[0] = 0x16;
  b[1] = 0x03;
  b[2] = 0x01;
  // Each length counts the bytes after itself. With an 11-byte name the message has 107 + 11 = 118
  // bytes: 113 follow the 5-byte record header, and 109 follow the 4-byte handshake header as
  // well.
  wire::StoreBe16(&b[3], uint16_t(b.size() - 5));
  b[5] = 0x01;
  wire::StoreBe24(&b[6], uint32_t(b.size() - 9));
  b[9] = 0x03;
  b[10] = 0x01;
  b[11] = uint8_t(f.unix_time >> 24);
  b[12] = uint8_t(f.unix_time >> 16);
  b[13] = uint8_t(f.unix_time >> 8);
  b[14] = uint8_t(f.unix_time);
  std::memcpy(&b[15], f.random.data(), 28);
  b[43] = 0x20;
  std::memcpy(&b[44], f.r.data(), 16);
  std::memcpy(&b[60], f.encrypted_v.data(), 16);
  // The suite list is given in bytes, two for each suite. The 8 suites fill bytes 78 to 93, which
  // is why the next field starts at 94; another number of suites would shift all offsets after it.
  wire::StoreBe16(&b[76], uint16_t(kLinkHelloSuites.size() * 2));
  for (size_t i = 0; i < kLinkHelloSuites.size(); ++i) wire::StoreBe16(&b[78 + 2 * i], uint16_t(kLinkHelloSuites[i]));
  b[94] = 0x01;
  b[95] = 0x00;
  // The nested lengths shrink by the headers in between. For an 11-byte name they are 20 for all
  // extensions, 16 for this one, 14 for the name list and 11 for the name itself.
  wire::StoreBe16(&b[96], uint16_t(name + 9));   // extensions
  wire::StoreBe16(&b[98], uint16_t(0));          // server name
  wire::StoreBe16(&b[100], uint16_t(name + 5));  // extension length
  wire::StoreBe16(&b[102], uint16_t(name + 3));  // name list
  b[104] = 0;
  wire::StoreBe16(&b[105], uint16_t(name));
  std::memcpy(&b[107], f.host_name.data(), name);
  return b;
}

// Accepts just the exact layout BuildLinkHello writes, not TLS hellos in general. The name length
// is derived from n, and every length field must agree with it. The size check comes first because
// the fixed offsets below rely on it.
std::optional<LinkHelloFields> ParseLinkHello(const uint8_t* d, size_t n) {
  if (d == nullptr || n <= kLinkHelloBaseSize || n > kLinkHelloBaseSize + kMaxHostName) return std::nullopt;
  const size_t name = n - kLinkHelloBaseSize;
  if (d[0] != 0x16 || d[1] != 3 || d[2] != 1 || wire::LoadBe16(d + 3) != n - 5 || d[5] != 1 ||
      wire::LoadBe24(d + 6) != n - 9 || d[9] != 3 || d[10] != 1 || d[43] != 0x20 || wire::LoadBe16(d + 76) != 16 ||
      d[94] != 1 || d[95] != 0 || wire::LoadBe16(d + 96) != name + 9 || wire::LoadBe16(d + 98) != 0 ||
      wire::LoadBe16(d + 100) != name + 5 || wire::LoadBe16(d + 102) != name + 3 || d[104] != 0 ||
      wire::LoadBe16(d + 105) != name)
    return std::nullopt;
  for (size_t i = 0; i < kLinkHelloSuites.size(); ++i)
    if (wire::LoadBe16(d + 78 + 2 * i) != kLinkHelloSuites[i]) return std::nullopt;
  LinkHelloFields f;
  f.unix_time = wire::LoadBe32(d + 11);
  std::memcpy(f.random.data(), d + 15, 28);
  std::memcpy(f.r.data(), d + 44, 16);
  std::memcpy(f.encrypted_v.data(), d + 60, 16);
  f.host_name.assign(reinterpret_cast<const char*>(d + 107), name);
  return f;
}

// The 16 bytes are one cipher block: marker, role and pair id in little-endian order, with the
// last four bytes left 0.
std::array<uint8_t, 16> MakeCloudLinkValue(uint32_t marker, CloudLinkRole role, int32_t pair_id) {
  std::array<uint8_t, 16> v{};
  wire::StoreLe32(&v[0], marker);
  wire::StoreLe32(&v[4], uint32_t(role));
  wire::StoreLe32(&v[8], uint32_t(pair_id));
  return v;
}

// Checks the length but none of the header bytes. The result is still encrypted; ExchangeLinkHello
// decrypts it with the r it sent.
std::optional<std::array<uint8_t, 16>> ParseLinkHelloReply(const uint8_t* d, size_t n) {
  if (d == nullptr || n != kLinkHelloReplySize) return std::nullopt;
  std::array<uint8_t, 16> s{};
  std::memcpy(s.data(), d + 15, 16);
  return s;
}

// Three TLS records in one buffer: 5 + 80 bytes of ServerHello, 6 of ChangeCipherSpec, then a
// 5-byte header and 48 bytes left zero, 144 in all. The encrypted S sits at byte 15, inside the
// server random, where ParseLinkHelloReply looks for it.
std::array<uint8_t, kLinkHelloReplySize> BuildLinkHelloReply(const std::array<uint8_t, 16>& encrypted_s) {
  std::array<uint8_t, kLinkHelloReplySize> b{};
  const uint8_t head[] = {0x16, 0x03, 0x01, 0x00, 0x50, 0x02, 0x00, 0x00, 0x4C, 0x03, 0x01};
  std::memcpy(b.data(), head, sizeof head);
  std::memcpy(&b[15], encrypted_s.data(), 16);
  b[43] = 0x20;
  b[76] = 0x00;
  b[77] = 0x2F;
  b[80] = 0x04;
  std::memcpy(&b[85], kChangeCipherSpec, 6);
  const uint8_t fin[] = {0x16, 0x03, 0x01, 0x00, 0x30};
  std::memcpy(&b[91], fin, 5);
  return b;
}

// Reads the decrypted S of a relay as connection id, public address and public port. The address
// stays in network order and the port is a little-endian number; bytes 12 to 15 are not used.
RelaySecret ParseRelaySecret(const std::array<uint8_t, 16>& s) {
  return {wire::LoadLe32(&s[0]), wire::LoadNet32(&s[4]), wire::LoadLe32(&s[8])};
}

// A ChangeCipherSpec record of 6 bytes, a record header of 5 and the body: 6 + 5 + 48 = 59 bytes.
// The 0x30 in the header is the body length 48 and must change with it.
std::array<uint8_t, kLinkFinishSize> BuildLinkFinish(const std::array<uint8_t, 48>& body) {
  std::array<uint8_t, kLinkFinishSize> b{};
  std::memcpy(b.data(), kChangeCipherSpec, 6);
  const uint8_t fin[] = {0x16, 0x03, 0x01, 0x00, 0x30};
  std::memcpy(&b[6], fin, 5);
  std::memcpy(&b[11], body.data(), 48);
  return b;
}

std::optional<std::array<uint8_t, 48>> ParseLinkFinish(const uint8_t* d, size_t n) {
  if (d == nullptr || n != kLinkFinishSize || std::memcmp(d, kChangeCipherSpec, 6) != 0 || d[6] != 0x16 || d[7] != 3 ||
      d[8] != 1 || d[9] != 0 || d[10] != 0x30)
    return std::nullopt;
  std::array<uint8_t, 48> body{};
  std::memcpy(body.data(), d + 11, 48);
  return body;
}

// The order of the writes is the wire format, and DecodeCloudConnectInfo must read in the same
// order. The ten 4-byte fields fill bytes 0 to 39, including four unused bytes at 32; the rest of
// the message stays 0.
std::array<uint8_t, kCloudMessageSize> EncodeCloudConnectInfo(const CloudConnectInfo& i) {
  std::array<uint8_t, kCloudMessageSize> b{};
  wire::Writer w(b.data(), b.size());
  w.Le32(i.version);
  w.Le32(i.flags);
  w.Le32(i.connection_id);
  w.Le32(uint32_t(i.nat));
  w.Net32(i.public_address);
  w.Le32(i.public_port);
  w.Net32(i.local_address);
  w.Le32(uint32_t(i.local_port));
  w.Zeros(4);
  w.Le32(i.relay_id);
  return b;
}

std::optional<CloudConnectInfo> DecodeCloudConnectInfo(const uint8_t* d, size_t n) {
  if (d == nullptr || n != kCloudMessageSize) return std::nullopt;
  wire::Reader r(d, n);
  CloudConnectInfo i;
  i.version = r.Le32();
  i.flags = r.Le32();
  i.connection_id = r.Le32();
  i.nat = NatResult(r.Le32());
  i.public_address = r.Net32();
  i.public_port = r.Le32();
  i.local_address = r.Net32();
  i.local_port = int32_t(r.Le32());
  r.Skip(4);
  i.relay_id = r.Le32();
  if (!r.ok()) return std::nullopt;
  return i;
}

std::optional<CloudWaitMessage> ParseCloudWaitMessage(const uint8_t* d, size_t n) {
  if (d == nullptr || n != kCloudMessageSize) return std::nullopt;
  CloudWaitMessage m;
  m.keep_alive = wire::LoadLe32(d) == kCloudKeepAlive;
  // A keep-alive leaves the token at its default, so callers have to test keep_alive before they
  // use it.
  if (!m.keep_alive) std::memcpy(m.token.data(), d + 16, 16);
  return m;
}

// Reads fields at fixed offsets and ignores the gaps between them. EncodeCloudPeerInfo writes to
// the same offsets, so a moved field has to be changed in both.
std::optional<CloudPeerInfo> ParseCloudPeerInfo(const uint8_t* d, size_t n) {
  if (d == nullptr || n != kCloudPeerInfoSize) return std::nullopt;
  CloudPeerInfo i;
  i.status = wire::LoadLe32(d + 8);
  i.connection_id = wire::LoadLe32(d + 12);
  i.device_type = wire::LoadLe32(d + 20);
  i.public_address = wire::LoadNet32(d + 32);
  i.public_port = wire::LoadLe32(d + 36);
  i.local_address = wire::LoadNet32(d + 40);
  i.local_port = wire::LoadLe32(d + 44);
  i.flags = wire::LoadLe32(d + 48);
  i.relay_id = wire::LoadLe32(d + 80);
  i.relay_address = wire::LoadNet32(d + 84);
  i.relay_port = wire::LoadLe32(d + 88);
  i.tunnel_kind = wire::LoadLe32(d + 92);
  i.error = FieldText(d + 96, 32);
  return i;
}

std::array<uint8_t, kCloudPeerInfoSize> EncodeCloudPeerInfo(const CloudPeerInfo& i) {
  std::array<uint8_t, kCloudPeerInfoSize> b{};
  wire::StoreLe32(&b[8], i.status);
  wire::StoreLe32(&b[12], i.connection_id);
  wire::StoreLe32(&b[20], i.device_type);
  wire::StoreNet32(&b[32], i.public_address);
  wire::StoreLe32(&b[36], i.public_port);
  wire::StoreNet32(&b[40], i.local_address);
  wire::StoreLe32(&b[44], i.local_port);
  wire::StoreLe32(&b[48], i.flags);
  wire::StoreLe32(&b[80], i.relay_id);
  wire::StoreNet32(&b[84], i.relay_address);
  wire::StoreLe32(&b[88], i.relay_port);
  wire::StoreLe32(&b[92], i.tunnel_kind);
  // A longer text is cut to 32 bytes. At exactly 32 there is no NUL, which FieldText allows for
  // when the message is read back.
  std::memcpy(&b[96], i.error.data(), std::min<size_t>(i.error.size(), 32));
  return b;
}

// The kind decides which fields are written; for other kinds the message carries the kind alone
// and zeros.
std::array<uint8_t, kCloudMessageSize> EncodeCloudSessionReport(const CloudSessionReport& r) {
  std::array<uint8_t, kCloudMessageSize> b{};
  wire::StoreLe32(&b[4], r.kind);
  if (r.kind == kReportStatistics) {
    wire::StoreLe32(&b[12], r.seconds);
    wire::StoreLe64(&b[16], r.bytes_from_client);
    wire::StoreLe64(&b[24], r.bytes_to_client);
    wire::StoreLe32(&b[60], r.tun_flags);
  } else if (r.kind == kReportRejected) {
    // Cut to 27 bytes so that byte 59 stays 0 and ends the text. The 28-byte field reaches up to
    // the flags word at byte 60.
    std::memcpy(&b[32], r.text.data(), std::min<size_t>(r.text.size(), 27));
  }
  return b;
}

// Fills every field whatever the kind, so the caller must look at kind first. In a report from
// EncodeCloudSessionReport the fields of the other kind read as 0 or empty.
std::optional<CloudSessionReport> DecodeCloudSessionReport(const uint8_t* d, size_t n) {
  if (d == nullptr || n != kCloudMessageSize) return std::nullopt;
  CloudSessionReport r;
  r.kind = wire::LoadLe32(d + 4);
  r.seconds = wire::LoadLe32(d + 12);
  r.bytes_from_client = wire::LoadLe64(d + 16);
  r.bytes_to_client = wire::LoadLe64(d + 24);
  r.text = FieldText(d + 32, 28);
  r.tun_flags = wire::LoadLe32(d + 60);
  return r;
}

// The pair key is handed on still encrypted. The two texts lie next to each other, the id in bytes
// 56 to 63 and the name from 64, so an id of 8 characters has no NUL and must be read by field
// size.
std::optional<CloudPairingMessage> ParseCloudPairingMessage(const uint8_t* d, size_t n) {
  if (d == nullptr || n != kCloudPairingMessageSize) return std::nullopt;
  CloudPairingMessage m;
  std::memcpy(m.encrypted_pair_key.data(), d + 16, 16);
  m.hardware_id = FieldText(d + 56, 8);
  m.device_name = FieldText(d + 64, 64);
  return m;
}

// Returned as plain text; the caller encrypts it. Only the first 12 bytes are used, the others are
// 0.
std::array<uint8_t, kAddressQuerySize> BuildAddressQuery(uint32_t marker, uint32_t sequence) {
  std::array<uint8_t, kAddressQuerySize> b{};
  wire::StoreLe32(&b[0], marker);
  wire::StoreLe32(&b[4], sequence);
  wire::StoreLe32(&b[8], kLinkProtocolVersion);
  return b;
}

// The marker test doubles as the decryption check: with the wrong key the first word would hardly
// come out as the marker. The data must therefore be decrypted before this call.
std::optional<AddressReply> ParseAddressReply(const uint8_t* d, size_t n, uint32_t marker) {
  if (d == nullptr || n != kAddressQuerySize || wire::LoadLe32(d) != marker) return std::nullopt;
  return AddressReply{wire::LoadNet32(d + 16), wire::LoadLe32(d + 20)};
}

// Carries the address and port it is sent to, so the receiver learns under which public endpoint
// it was reached.
std::array<uint8_t, kHolePunchProbeSize> BuildProbe(uint32_t number, uint32_t target_address, uint32_t target_port,
                                                    uint32_t token) {
  std::array<uint8_t, kHolePunchProbeSize> b{};
  wire::StoreLe32(&b[0], number);
  wire::StoreNet32(&b[4], target_address);
  wire::StoreLe32(&b[8], target_port);
  wire::StoreLe32(&b[12], token);
  return b;
}

// Echoes the endpoint a probe came from. The first word is the reply marker in place of a probe
// number, and the token word stays 0.
std::array<uint8_t, kHolePunchProbeSize> BuildProbeReply(uint32_t address, uint16_t port_network) {
  std::array<uint8_t, kHolePunchProbeSize> b{};
  wire::StoreLe32(&b[0], kProbeReplyMarker);
  wire::StoreNet32(&b[4], address);
  std::memcpy(&b[8], &port_network, 2);  // the port's network-order bytes as the low 16 bits
  return b;
}

std::optional<HolePunchProbe> ParseHolePunchProbe(const uint8_t* d, size_t n) {
  if (d == nullptr || n != kHolePunchProbeSize) return std::nullopt;
  HolePunchProbe p;
  const uint32_t first = wire::LoadLe32(d);
  p.reply = first == kProbeReplyMarker;
  // Anything that is neither a reply nor a probe number in range is refused, which filters out
  // most foreign datagrams that happen to have the right size.
  if (!p.reply && first > uint32_t(kMaxProbeNumber)) return std::nullopt;
  p.number = p.reply ? 0 : first;
  p.address = wire::LoadNet32(d + 4);
  p.port = wire::LoadLe32(d + 8);
  p.token = wire::LoadLe32(d + 12);
  return p;
}

}  // namespace zr
