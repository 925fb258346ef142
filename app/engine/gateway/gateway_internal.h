// What the gateway's parts share among themselves (not for other modules).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/gateway/gateway.h"
#include "engine/gateway/tcp_relay.h"

namespace zr::gw {

// Sends one IPv4 packet to the client of `generation`; dropped (false) when
// that client is gone.
bool SendToClient(uint64_t generation, const uint8_t* ipv4, size_t length);
// The current sink (null when none), for CanSend, accounting and pauses.
std::shared_ptr<ClientPacketSink> Sink();
// The sink of the client of `generation`: null when that client is gone. A
// sender that sends several packets at once takes it once, and then sends
// by it what SendToClient would have passed at that moment.
std::shared_ptr<ClientPacketSink> SinkFor(uint64_t generation);
std::shared_ptr<GatewayBackend> Backend();
// A sink's batch for one scope (see ClientPacketSink::BeginBatch).
class SinkBatch {
 public:
  explicit SinkBatch(ClientPacketSink* sink) : handle_(sink ? sink->BeginBatch() : nullptr) {}

 private:
  std::shared_ptr<void> handle_;
};
// A log line (printf-style formatting done by the caller).
void Log(const std::string& line);
// Names as they may appear in a log line: printable ASCII kept, backslash and
// everything else written as \xHH.
std::string EscapeForLog(const std::string& text);
// UDP + IPv4 packet to the client of `generation`.
void SendUdp(uint64_t generation, const uint8_t* payload, size_t length, uint32_t source, uint16_t source_port,
             uint32_t destination, uint16_t destination_port);

// Relay parts (icmp_relay.cc, udp_relay.cc, dns_proxy.cc; the TCP relay's
// are in tcp_relay.h).
// One echo request of the client (the whole ICMP message), pinged and
// answered in `generation`; anything but an echo request of 9 to
// kMaxEchoMessage bytes is ignored.
void RelayEcho(uint16_t identification, uint32_t destination, const uint8_t* message, size_t length,
               uint64_t generation);
void HandleClientUdp(const uint8_t* datagram, size_t length, uint32_t client, uint32_t destination);
bool HandleDnsQuery(const uint8_t* payload, size_t length, uint32_t client, uint16_t client_port);
size_t EvictUdpItem();
void ResetUdp();
void ResetDns();

// Pings relayed at once, and the concurrent DNS resolver threads.
inline constexpr int kMaxIcmpPings = 32;
inline constexpr int kMaxDnsThreads = 32;
// Relay limits.
inline constexpr size_t kMaxTcpRelays = 1024;
inline constexpr size_t kCombinedRelayLimit = 200;
inline constexpr size_t kUdpShare = 50;
// Largest packet handed to the sink (a type-64 record's limit).
inline constexpr size_t kMaxClientPacket = 8192;
// Largest echo request relayed (8-byte header and 128 bytes of data).
inline constexpr size_t kMaxEchoMessage = 136;

}  // namespace zr::gw
