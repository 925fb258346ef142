// The server's gateway: the client's IPv4 packets in, answer packets out.
//
// The server session hands every decrypted client packet to
// HandleClientPacket (on its reader thread). The gateway terminates the
// client's traffic instead of forwarding it: pings go to the system's ICMP
// echo service (icmp_relay.cc), TCP connections to the
// TCP relay (tcp_relay.h), UDP flows to the UDP relay and DNS queries to the
// DNS proxy (udp_relay.h, dns_proxy.h), all under the permission filter
// (permission.h). Every answer is a complete IPv4 packet for the client's
// tunnel address, passed to the ClientPacketSink that the session installed.
//
// Client generations. SetClientPacketSink installs the sink of a newly
// connected client and starts a new generation; ResetGateway (after the
// client's link ended) empties every table, drops the sink and starts
// another. Every relay item, ping and DNS query remembers the generation it
// was made in, and an answer of an earlier generation is dropped before it
// reaches any sink, so late pings, DNS or UDP answers never go to the next
// client.
//
// How the server session plugs in:
//   - its GatewaySink (session/seams.h) forwards HandleClientPacket and
//     ResetGateway to the functions below, and PermissionCode to
//     CurrentPermissionMode();
//   - when the server starts: LoadPermissionFromPrefs();
//   - when a client's tunnel is up: SetClientPacketSink(sink), with a sink
//     whose SendPacketToClient tests session, client and send queue, then
//     enciphers and pushes under the session mutex (no counter advance for
//     a dropped record), whose BeginBatch keeps that mutex and gathers the
//     records until the handle goes, and whose CanSend is
//     !queue->IsAboveHighWater();
//   - when that client's link has ended: ResetGateway().
//
// Locks, outermost first: a gateway table lock (TCP, UDP or DNS), then
// whatever the sink takes (the session mutex, then the send queue's lock).
// The sink is called with a table lock held and must not call back into the
// gateway. The sink holder's own mutex is only held to copy the pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/send_queue.h"
#include "zr/os/icmp.h"

namespace zr {

class ClientPacketSink {
 public:
  virtual ~ClientPacketSink() = default;
  // One complete IPv4 packet for the client (valid during the call); false
  // when it was dropped (no client, no queue). Any gateway thread.
  virtual bool SendPacketToClient(const uint8_t* ipv4, size_t length) = 0;
  // Packets this thread sends while the returned handle lives (a table lock
  // held throughout) may be gathered and handed on together, in order, when
  // the handle is dropped. Null: no batching. Batches nest.
  virtual std::shared_ptr<void> BeginBatch() { return nullptr; }
  // False while the client's send queue is above its high-water mark: the
  // TCP relay then stops sending until it has drained.
  virtual bool CanSend() { return true; }
  // Traffic accounting: direction 0 towards the client, 1 from the client.
  virtual void AccountServerTraffic(int direction, size_t bytes) {
    (void)direction;
    (void)bytes;
  }
  // The session's rate-limit pauses (tick ms; 0 = none).
  virtual uint64_t ToClientPauseUntil() { return 0; }
  virtual uint64_t FromClientPauseUntil() { return 0; }
};

// What the gateway asks of the system beyond sockets; tests and the fuzzer
// install fakes.
class GatewayBackend {
 public:
  virtual ~GatewayBackend() = default;
  // The first IPv4 address (network order) of the name, or 0.
  virtual uint32_t Resolve(const std::string& name);
  // The echo channel every ping is relayed on (the system's; null when it
  // has none, as on Windows): asked once per installed backend.
  virtual std::unique_ptr<os::IcmpEchoChannel> OpenEchoChannel();
  // Without a channel: one echo to the address (network order) with the
  // ICMP message's data, blocking up to 4 s.
  virtual bool Ping(uint32_t address, const uint8_t* data, size_t size);
};

// Installs the sink of a newly connected client; returns the new generation.
uint64_t SetClientPacketSink(std::shared_ptr<ClientPacketSink> sink);
// The current client generation.
uint64_t CurrentClientGeneration();
// Installs a backend (null: the system's).
void SetGatewayBackend(std::shared_ptr<GatewayBackend> backend);
// Where log lines go ("TCP denied - 1.2.3.4:80", ...): the server log.
void SetGatewayLog(std::function<void(const std::string&)> log);

// Dispatches one client packet (reader thread).
void HandleClientPacket(const uint8_t* packet, size_t length);
// Sends one complete IPv4 packet to the current client; false when dropped.
bool SendPacketToClient(const PacketBuffer& packet);
// UDP + IPv4 around the payload, then SendPacketToClient.
void SendUdpToClient(const PacketBuffer& payload, uint32_t source, uint16_t source_port, uint32_t destination,
                     uint16_t destination_port);
// Empties the TCP, UDP and DNS tables and drops the sink (nothing is sent).
void ResetGateway();

// One echo of the ICMP message (first 8 bytes its header) to the address
// (network order): true when a reply came back. Blocks up to about 4 s.
bool PingHost(uint32_t address, const PacketBuffer& message);

// Table sizes (tests, the combined relay limit).
size_t TcpRelayCount();
size_t UdpRelayCount();
size_t PendingDnsCount();

}  // namespace zr
