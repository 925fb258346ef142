// The gateway's TCP relay: the client's TCP connections replayed on real
// sockets of the server.
//
// For every permitted SYN the relay opens a non-blocking socket to the same
// destination (the gateway address stands for 127.0.0.1) and plays the
// remote peer towards the client: SYN-ACK once the real connect succeeded
// (SO_ERROR checked), RST-ACK at once when it was refused, denied or failed.
// Client data is accepted only in order, at exactly the end of what was
// accepted before (overlapping retransmissions are trimmed, data beyond the
// window cut), copied into the relay's outgoing buffer and written to the
// socket; it is acknowledged once the socket has taken it. The advertised
// window is the room of that buffer, scaled by the shift this relay offered.
// A client FIN is honoured at its own sequence number only, after all data
// before it was written: the socket's sending side is then shut down and the
// remote's reply still relayed until it closes. What the remote sends is read
// into the relay's return buffer (bounded; reading stops while it is full)
// and cut into segments of the client's MSS as the client's window allows;
// segments stay in the buffer until acknowledged and are resent on a
// duplicate acknowledgement or after a retransmission time-out.
//
// Threads and locks: the reader thread (HandleClientTcp) and one relay thread
// (CAllSocketThread, poll over every socket plus a wake-up) work on the
// table, always under the table lock (recursive). The reader thread opens a
// new relay's socket and starts its connect before it takes the lock, so a
// slow socket() or connect() stalls no other flow; it makes no socket calls
// on the data path: it buffers client data, sends what is
// buffered for the client, and wakes the relay thread (at most once per poll
// pass) when a relay needs an event it does not wait for. The relay thread
// makes the reads and writes, one call per direction and readiness event
// with as much as the buffers hold, with the table lock dropped (buffers
// pinned, see byte_ring.h), and acknowledges everything one write took with
// one ACK. Every socket call is non-blocking. Segments are passed to the
// sink (a queue) with the table lock held, the segments of one pass over a
// relay's window as one batch of the sink.
// The relay thread ends when the table is empty, clearing the process-wide
// thread pointer under the table lock only while it still names itself.
//
// Files: tcp_relay.cc (the state machine and its segments), tcp_relay_thread.cc
// (the relay thread, its socket I/O and timers), tcp_sack.cc (retransmission
// and SACK), tcp_eviction.cc (the relay limit); tcp_relay_internal.h is what
// they share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr {

namespace gw {

// A TCP segment of the client (IPv4 payload) to `destination`, on the reader
// thread.
void HandleClientTcp(const uint8_t* segment, size_t length, uint32_t client, uint32_t destination);
// Drops stale relays; without one and unless `idle_only`, the one idle
// longest. Returns how many went.
size_t EvictTcpConnection(bool idle_only);
// Every relay removed (the client changed or the gateway was reset).
void ResetTcp();

}  // namespace gw

// Test knobs of the TCP relay (defaults are the production values).
// Each buffer bounds what one flow has in flight on its side (the client's
// unacknowledged data sits in to_remote's window, ours in to_client), so a
// flow moves at most a buffer per round trip through the tunnel; a busy
// machine's scheduling stretches that round trip to milliseconds. Both grow
// only as far as a flow fills them.
struct TcpRelayLimits {
  size_t to_remote_bytes = 64000u << 4;  // client -> remote: the 64,000 window at the relay's scale 4
  size_t to_client_bytes = 1024u << 10;  // remote -> client
  uint32_t rto_ms = 300;
};
void SetTcpRelayLimitsForTest(const TcpRelayLimits& limits);

}  // namespace zr
