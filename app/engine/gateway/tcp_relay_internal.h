// The TCP relay's parts among themselves: the state machine and its
// segments (tcp_relay.cc), the relay thread with its socket I/O and timers
// (tcp_relay_thread.cc), retransmission and SACK (tcp_sack.cc), and the
// relay limit (tcp_eviction.cc). See tcp_relay.h for the theory of
// operation. Every function here is called with the table lock held.
//
// Sequence numbers are compared modulo 2^32 (SeqBefore). Per relay:
//   client -> remote: [rcv_nxt, end_accepted) sits in to_remote; rcv_nxt is
//     what the socket has taken and what we acknowledge. The right edge we
//     offer is rcv_nxt + to_remote.limit(), so the window field is the
//     buffer's size >> our shift (the bytes the client may have unacknowledged
//     all fit into the buffer).
//   remote -> client: to_client holds [snd_una, snd_una + size); the part up
//     to snd_nxt has been sent. A FIN, once sent, takes sequence snd_nxt - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/core/thread.h"
#include "engine/gateway/byte_ring.h"
#include "engine/gateway/gateway.h"
#include "engine/gateway/tcp_relay.h"
#include "zr/os/poll.h"
#include "zr/os/socket.h"

namespace zr::gw::tcp {

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
inline constexpr uint16_t kMaxSegmentData = 1460;  // one 1,500-byte packet with 20-byte headers
inline constexpr uint16_t kDefaultMss = 1024;      // when the SYN named none
inline constexpr uint8_t kOwnWindowShift = 4;      // offered to a client that scales its window

inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

struct Key {
  uint32_t destination;
  uint16_t client_port;
  uint16_t destination_port;
  auto operator<=>(const Key&) const = default;
};

enum : int { kConnecting = 1, kSynAckSent = 2, kEstablished = 3, kClosing = 4 };

struct TcpConItem {
  TcpConItem(size_t to_remote_limit, size_t to_client_limit) : to_remote(to_remote_limit), to_client(to_client_limit) {}
  Key key{};
  uint32_t client = 0;
  uint64_t generation = 0;
  int state = 0;
  os::SocketPtr socket;
  bool closed = false;
  uint64_t close_time = 0;
  uint32_t client_isn = 0, own_isn = 0;
  uint32_t rcv_nxt = 0, end_accepted = 0;
  ByteRing to_remote;
  bool fin_received = false, fin_consumed = false;
  uint32_t snd_una = 0, snd_nxt = 0, client_edge = 0;
  ByteRing to_client;
  bool remote_eof = false, fin_sent = false, fin_acked = false;
  uint16_t mss = kDefaultMss;
  int client_shift = 0, own_shift = 0;
  uint16_t last_window = 0;
  uint64_t last_activity = 0, last_resend = 0, last_progress = 0;
  uint32_t rto = 300;
  bool waiting_for_queue = false;
  // Loss recovery: while in_recovery, holes below `recover` are resent once,
  // from rexmit_next on, guided by the client's SACK blocks.
  bool in_recovery = false;
  uint32_t recover = 0, rexmit_next = 0;
  int duplicates = 0;
  uint64_t last_probe = 0;  // last window probe while the client's window was shut
  int polled_events = 0;    // what the relay thread waits for on this socket
  bool io_busy = false;     // the relay thread is in a socket call on the buffers (lock dropped)
};

class CAllSocketThread;

struct Table {
  CCriticalSection lock;
  std::map<Key, std::shared_ptr<TcpConItem>> items;  // shared: the relay thread holds one during I/O
  const CAllSocketThread* thread = nullptr;          // the running relay thread
  std::unique_ptr<os::Poller> poller;
  TcpRelayLimits limits;
};

Table& TheTable();

// Milliseconds from `then` to `now`; 0 when `then` is later (it was taken
// after `now` by a segment sent during the same pass).
inline uint64_t Elapsed(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// --- segments and relay state (tcp_relay.cc) -------------------------------

// `sink`: the relay's client's sink when the caller has taken it (SinkFor).
void SendSegment(TcpConItem& c, uint32_t seq, uint8_t flags, size_t data_offset = 0, size_t data_length = 0,
                 ClientPacketSink* sink = nullptr);
void SendAck(TcpConItem& c);
void SendReset(TcpConItem& c);
void SendSynAck(TcpConItem& c);
// RST-ACK answering a SYN for which no relay exists (denied, refused).
void RefuseSyn(uint64_t generation, const Key& key, uint32_t client, uint32_t ack);
std::string Endpoint(const Key& k);
void Remove(const Key& key);
// Ends a relay: RST-ACK to the client, the socket closed, the relay removed.
void Abort(TcpConItem& c);
// Both directions finished: the socket goes, the relay lingers 2 s to answer
// a repeated FIN.
void MaybeFinish(TcpConItem& c);
size_t InFlightData(const TcpConItem& c);
// Sends what the client's window allows; FIN once the remote ended and all
// data is out.
void PumpToClient(TcpConItem& c);
// Once every byte before the client's FIN reached the socket: its sending
// side is shut down and the FIN acknowledged (with what it follows).
void ConsumeFinIfDone(TcpConItem& c);
// The non-blocking connect of a relay ended: SYN-ACK, or RST-ACK and removal.
void ConnectDone(TcpConItem& c);

// --- loss recovery (tcp_sack.cc) --------------------------------------------

struct SackBlocks {
  uint32_t left[4], right[4];
  int count = 0;
};

// The SACK blocks of a TCP option list (at most four).
SackBlocks ParseSack(const uint8_t* opt, size_t n);
// Resends up to `count` segments from the oldest unacknowledged byte.
void Retransmit(TcpConItem& c, int count);
// Resends the holes the client reported (or, without SACK blocks, the first
// unacknowledged segment), each once per recovery, at most `budget` segments.
void RetransmitHoles(TcpConItem& c, const SackBlocks& sack, int budget);

// --- the relay thread (tcp_relay_thread.cc) ---------------------------------

// After the reader thread changed a relay: wake the relay thread when the
// relay now needs an event it is not waiting for.
void NoteInterest(TcpConItem& c);
// Starts the relay thread (and its poller) unless it runs.
void EnsureThread();

// --- eviction (tcp_eviction.cc) ---------------------------------------------

// Idle past its state's limit: 120 s established, 15 s connecting, 5 s in
// the handshake or closing.
bool IsStale(const TcpConItem& c, uint64_t now);

}  // namespace zr::gw::tcp
