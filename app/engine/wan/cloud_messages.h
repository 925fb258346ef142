// The fixed-size messages of the cloud link, the relay link, the address
// servers and the hole punching: their sizes, their fields and the pure
// builders and parsers of each.
//
// Integers are little-endian u32/i32 unless said; an "address" is an IPv4
// address as 4 bytes in network order, copied unchanged into and out of
// socket addresses; a "port number" is an ordinary integer (host order).
// Every parser checks the length it was given before it reads a field, and
// reads nothing outside it. The encrypted messages are AES-128-CBC over the
// whole message without padding (sizes are multiples of 16); the builders
// here produce the plain bytes and the callers encrypt them (CbcEncryptWithKey
// under the session key with the link secret S as IV). No state; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

inline constexpr size_t kLinkHelloBaseSize = 107;                                 // without the host name
inline constexpr size_t kLinkHostNameSize = 22;                                   // the deployment's host name length
inline constexpr size_t kLinkHelloSize = kLinkHelloBaseSize + kLinkHostNameSize;  // 129
inline constexpr size_t kLinkHelloReplySize = 144;
inline constexpr size_t kLinkFinishSize = 59;
inline constexpr size_t kCloudMessageSize = 64;  // connect info, wait message, session report
inline constexpr size_t kCloudPeerInfoSize = 128;
inline constexpr size_t kCloudPairingMessageSize = 128;
inline constexpr size_t kAddressQuerySize = 64;
inline constexpr size_t kHolePunchProbeSize = 64;

inline constexpr uint32_t kLinkProtocolVersion = 1831;
inline constexpr uint32_t kCloudConnectFlags = 0x10000;
inline constexpr uint32_t kCloudKeepAlive = 0x1111;
inline constexpr uint32_t kProbeReplyMarker = 0xFFFFFFFFu;
inline constexpr uint32_t kBroadcastAddress = 0xFFFFFFFFu;
inline constexpr int kMaxProbeNumber = 7;

// The TLS cipher suites the link opening offers, in order.
inline constexpr std::array<uint16_t, 8> kLinkHelloSuites = {0x002F, 0x0035, 0x0005, 0x000A,
                                                             0xC013, 0xC014, 0xC009, 0xC00A};

enum class CloudLinkRole : uint32_t {
  kPairingClient = 1,     // a client waiting for a pairing
  kWaitingServer = 2,     // a server waiting for clients
  kConnectingClient = 3,  // a client connecting to its server
};

// The verdict of the NAT check, as reported to the cloud service.
enum class NatResult : uint32_t {
  kOpen = 0,
  kSymmetricPort = 1,
  kSymmetricAddress = 2,
  kRelayForced = 3,
  kNoAddressServers = 4,
  kQueryFailed = 5,
  kPunchFailed = 6,
  kPunchFailedLocal = 7,
};

// Peer flags of CloudPeerInfo.
inline constexpr uint32_t kPeerFlagHotspot = 0x10;
inline constexpr uint32_t kPeerFlagTryLocal = 0x40;
inline constexpr uint32_t kPeerFlagAnsweredLocal = 0x80;
// Tunnel kind of both peers on the same network.
inline constexpr uint32_t kTunnelKindLocal = 99;

// --- LinkHello -----------------------------------------------------------

struct LinkHelloFields {
  uint32_t unix_time = 0;                 // seconds since 1970, low 32 bits
  std::array<uint8_t, 28> random{};       // client random after the time
  std::array<uint8_t, 16> r{};            // the session-id head: the IV of V
  std::array<uint8_t, 16> encrypted_v{};  // V under BuiltinKey with R as IV
  std::string host_name;                  // 1..200 ASCII characters
};

// The record bytes (107 + host name length); empty when the host name is
// empty or longer than 200 characters.
std::vector<uint8_t> BuildLinkHello(const LinkHelloFields& fields);
// The fields of a LinkHello whose fixed parts all have the expected values
// (record, handshake and list lengths consistent with the size, the suites
// in order); nullopt otherwise.
std::optional<LinkHelloFields> ParseLinkHello(const uint8_t* data, size_t length);

// V of the cloud link: PeerCheckMarker, role, pair id, 0.
std::array<uint8_t, 16> MakeCloudLinkValue(uint32_t marker, CloudLinkRole role, int32_t pair_id);

// --- LinkHelloReply ------------------------------------------------------

// The encrypted link secret at offset 15 of a reply of exactly 144 bytes.
std::optional<std::array<uint8_t, 16>> ParseLinkHelloReply(const uint8_t* data, size_t length);
// A reply carrying the encrypted secret (the double and tests build these;
// the other bytes are the record shape with zero randoms).
std::array<uint8_t, kLinkHelloReplySize> BuildLinkHelloReply(const std::array<uint8_t, 16>& encrypted_s);

// On a relay link S carries the connection id, the own public address and port.
struct RelaySecret {
  uint32_t connection_id = 0;
  uint32_t public_address = 0;  // network order bytes
  uint32_t public_port = 0;     // as the relay writes it
};
RelaySecret ParseRelaySecret(const std::array<uint8_t, 16>& s);

// --- LinkFinish ----------------------------------------------------------

// ChangeCipherSpec + Finished: 48 body bytes (cloud link: the pair token then
// 32 random bytes; relay: 48 random bytes).
std::array<uint8_t, kLinkFinishSize> BuildLinkFinish(const std::array<uint8_t, 48>& body);
std::optional<std::array<uint8_t, 48>> ParseLinkFinish(const uint8_t* data, size_t length);

// --- CloudConnectInfo ----------------------------------------------------

struct CloudConnectInfo {
  uint32_t version = kLinkProtocolVersion;
  uint32_t flags = kCloudConnectFlags;
  uint32_t connection_id = 0;
  NatResult nat = NatResult::kOpen;
  uint32_t public_address = 0;  // network order bytes
  uint32_t public_port = 0;
  uint32_t local_address = 0;  // network order bytes
  int32_t local_port = 0;
  uint32_t relay_id = 0;
};
std::array<uint8_t, kCloudMessageSize> EncodeCloudConnectInfo(const CloudConnectInfo& info);
std::optional<CloudConnectInfo> DecodeCloudConnectInfo(const uint8_t* data, size_t length);

// --- CloudWaitMessage ----------------------------------------------------

struct CloudWaitMessage {
  bool keep_alive = false;
  std::array<uint8_t, 16> token{};  // connect request: bytes 16..31
};
std::optional<CloudWaitMessage> ParseCloudWaitMessage(const uint8_t* data, size_t length);

// --- CloudPeerInfo -------------------------------------------------------

struct CloudPeerInfo {
  uint32_t status = 0;
  uint32_t connection_id = 0;
  uint32_t device_type = 0;
  uint32_t public_address = 0;  // network order bytes
  uint32_t public_port = 0;
  uint32_t local_address = 0;  // network order bytes
  uint32_t local_port = 0;
  uint32_t flags = 0;
  uint32_t relay_id = 0;
  uint32_t relay_address = 0;  // network order bytes
  uint32_t relay_port = 0;
  uint32_t tunnel_kind = 0;
  std::string error;  // at most 31 characters before the NUL, 32 without one
};
std::optional<CloudPeerInfo> ParseCloudPeerInfo(const uint8_t* data, size_t length);
std::array<uint8_t, kCloudPeerInfoSize> EncodeCloudPeerInfo(const CloudPeerInfo& info);

// --- CloudSessionReport --------------------------------------------------

inline constexpr uint32_t kReportStatistics = 0;
inline constexpr uint32_t kReportRejected = 1;
inline constexpr uint32_t kReportSameNetwork = 20;
struct CloudSessionReport {
  uint32_t kind = kReportStatistics;
  uint32_t seconds = 0;
  uint64_t bytes_from_client = 0;
  uint64_t bytes_to_client = 0;
  std::string text;  // kind 1: cut to 27 characters
  uint32_t tun_flags = 0;
};
std::array<uint8_t, kCloudMessageSize> EncodeCloudSessionReport(const CloudSessionReport& report);
std::optional<CloudSessionReport> DecodeCloudSessionReport(const uint8_t* data, size_t length);

// --- CloudPairingMessage -------------------------------------------------

struct CloudPairingMessage {
  std::array<uint8_t, 16> encrypted_pair_key{};  // CBC under the session key, S as IV
  std::string hardware_id;                       // at most 8 characters
  std::string device_name;                       // at most 64 characters
};
std::optional<CloudPairingMessage> ParseCloudPairingMessage(const uint8_t* data, size_t length);

// --- AddressQuery --------------------------------------------------------

std::array<uint8_t, kAddressQuerySize> BuildAddressQuery(uint32_t marker, uint32_t sequence);
struct AddressReply {
  uint32_t public_address = 0;  // network order bytes
  uint32_t public_port = 0;     // as the address server writes it
};
// A decrypted reply of exactly 64 bytes that starts with the marker.
std::optional<AddressReply> ParseAddressReply(const uint8_t* data, size_t length, uint32_t marker);

// --- HolePunchProbe ------------------------------------------------------

struct HolePunchProbe {
  bool reply = false;    // 0xFFFFFFFF at 0
  uint32_t number = 0;   // probe: 0..7
  uint32_t address = 0;  // probe: the target; reply: where the probe came from
  uint32_t port = 0;     // probe: target port; reply: low 16 bits the port in network order
  uint32_t token = 0;    // probe only
};
std::array<uint8_t, kHolePunchProbeSize> BuildProbe(uint32_t number, uint32_t target_address, uint32_t target_port,
                                                    uint32_t token);
// address/port_network: where the probe came from (network order).
std::array<uint8_t, kHolePunchProbeSize> BuildProbeReply(uint32_t address, uint16_t port_network);
// A probe (number 0..7) or a reply of exactly 64 bytes; nullopt for anything else.
std::optional<HolePunchProbe> ParseHolePunchProbe(const uint8_t* data, size_t length);

}  // namespace zr
