// The TCP relay's state machine: the client's segments (HandleClientTcp, on
// the reader thread) and the segments the relay sends back. See tcp_relay.h
// for the theory of operation, tcp_relay_internal.h for the other parts.
//
// Sequence numbers are compared modulo 2^32 (SeqBefore). Per relay:
//   client -> remote: [rcv_nxt, end_accepted) sits in to_remote; rcv_nxt is
//     what the socket has taken and what we acknowledge. The right edge we
//     offer is rcv_nxt + to_remote.limit(), so the window field is the
//     buffer's size >> our shift (the bytes the client may have unacknowledged
//     all fit into the buffer).
//   remote -> client: to_client holds [snd_una, snd_una + size); the part up
//     to snd_nxt has been sent. A FIN, once sent, takes sequence snd_nxt - 1.
#include "engine/gateway/tcp_relay.h"

#include <algorithm>
#include <memory>

#include "engine/core/never_destroyed.h"
#include "engine/core/text.h"
#include "engine/gateway/gateway_internal.h"
#include "engine/gateway/packet.h"
#include "engine/gateway/permission.h"
#include "engine/gateway/tcp_relay_internal.h"
#include "engine/proto/tunnel_addresses.h"
#include "zr/os/clock.h"
#include "zr/os/socket.h"

namespace zr {
namespace gw {
namespace tcp {

Table& TheTable() {
  static NeverDestroyed<Table> t;
  return *t;
}

namespace {

uint32_t Now32() { return static_cast<uint32_t>(os::TickCount64()); }

// --- segments -------------------------------------------------------------

// Copies data_length bytes of the ring from data_offset to `out` and returns
// their sum (as SumBigEndianWords of `out`'s bytes), in one pass over them.
uint32_t CopyAndSum(const ByteRing& data, size_t data_offset, size_t data_length, uint8_t* out) {
  uint32_t sum = 0;
  size_t done = 0;
  while (done < data_length) {  // two spans when the data wraps round the ring
    size_t n = 0;
    const uint8_t* span = data.SpanAt(data_offset + done, &n);
    n = std::min(n, data_length - done);
    sum = AddSumAt(sum, CopySumBigEndianWords(out + done, span, n, 0), done);
    done += n;
  }
  return sum;
}

// Sends one segment to the client of `generation`, by `sink` when the caller
// has already taken that client's sink.
void SendRaw(uint64_t generation, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq,
             uint32_t ack, uint8_t flags, uint16_t window, const uint8_t* options, size_t option_length,
             const ByteRing* data, size_t data_offset, size_t data_length, ClientPacketSink* sink = nullptr) {
  uint8_t packet[20 + 60 + kMaxSegmentData];
  if (option_length > 40 || data_length > kMaxSegmentData) return;
  uint8_t* t = packet + 20;
  const size_t header = 20 + option_length;
  wire::StoreNet16(t, sport);
  wire::StoreNet16(t + 2, dport);
  wire::StoreBe32(t + 4, seq);
  wire::StoreBe32(t + 8, ack);
  t[12] = static_cast<uint8_t>((header / 4) << 4);
  t[13] = flags;
  wire::StoreBe16(t + 14, window);
  wire::StoreBe16(t + 16, 0);
  wire::StoreBe16(t + 18, 0);
  if (option_length) std::memcpy(t + 20, options, option_length);
  const size_t seg = header + data_length;
  // The data starts at an even offset (the header is whole 32-bit words), so
  // its sum adds to the header's as it is.
  uint32_t sum = data_length ? CopyAndSum(*data, data_offset, data_length, t + header) : 0;
  sum = SumBigEndianWords(t, header, PseudoHeaderSum(src, dst, kProtoTcp, seg, sum));
  wire::StoreBe16(t + 16, FoldChecksum(sum));
  WriteIpv4Header(packet, seg, src, dst, kProtoTcp, 0);
  if (sink)
    sink->SendPacketToClient(packet, 20 + seg);
  else
    SendToClient(generation, packet, 20 + seg);
}

uint16_t OfferedWindow(const TcpConItem& c) {
  return static_cast<uint16_t>(std::min<size_t>(65535, c.to_remote.limit() >> c.own_shift));
}

}  // namespace

void SendSegment(TcpConItem& c, uint32_t seq, uint8_t flags, size_t data_offset, size_t data_length,
                 ClientPacketSink* sink) {
  c.last_activity = os::TickCount64();
  const uint16_t window = (flags & kRst) ? 0 : OfferedWindow(c);
  SendRaw(c.generation, c.key.destination, c.key.destination_port, c.client, c.key.client_port, seq, c.rcv_nxt, flags,
          window, nullptr, 0, &c.to_client, data_offset, data_length, sink);
}

void SendAck(TcpConItem& c) { SendSegment(c, c.snd_nxt, kAck); }
void SendReset(TcpConItem& c) { SendSegment(c, c.snd_nxt, kRst | kAck); }

void SendSynAck(TcpConItem& c) {
  static const uint8_t kScaled[12] = {2, 4, 5, 0x96, 1, 3, 3, kOwnWindowShift, 1, 1, 4, 2};
  static const uint8_t kPlain[8] = {2, 4, 5, 0x96, 1, 1, 4, 2};
  c.last_activity = os::TickCount64();
  const bool scaled = c.own_shift != 0;
  const uint16_t window = static_cast<uint16_t>(std::min<size_t>(64000, c.to_remote.limit()));
  SendRaw(c.generation, c.key.destination, c.key.destination_port, c.client, c.key.client_port, c.own_isn, c.rcv_nxt,
          kSyn | kAck, window, scaled ? kScaled : kPlain, scaled ? 12 : 8, nullptr, 0, 0);
}

// RST-ACK answering a SYN for which no relay exists (denied, refused).
void RefuseSyn(uint64_t generation, const Key& key, uint32_t client, uint32_t ack) {
  SendRaw(generation, key.destination, key.destination_port, client, key.client_port, 0, ack, kRst | kAck, 0, nullptr,
          0, nullptr, 0, 0);
}

std::string Endpoint(const Key& k) {
  return FormatString("%s:%d", os::FormatIpv4(k.destination).c_str(), NetToHost16(k.destination_port));
}

// --- relay state ------------------------------------------------------------

void Remove(const Key& key) {
  auto& t = TheTable();
  t.items.erase(key);  // closes the socket once the relay thread lets go of it
}

// Ends a relay: RST-ACK to the client, the socket closed, the relay removed.
void Abort(TcpConItem& c) {
  const Key key = c.key;
  SendReset(c);
  Remove(key);
}

// Both directions finished: the socket goes, the relay lingers 2 s to answer
// a repeated FIN.
void MaybeFinish(TcpConItem& c) {
  if (c.closed || !c.fin_consumed || !c.fin_acked) return;
  c.closed = true;
  c.close_time = os::TickCount64();
  c.state = kClosing;
  c.socket.reset();
  if (!c.io_busy) {  // else the relay thread clears them once its socket call returned
    c.to_client.Clear();
    c.to_remote.Clear();
  }
}

size_t InFlightData(const TcpConItem& c) {
  size_t n = c.snd_nxt - c.snd_una;
  if (c.fin_sent && !c.fin_acked && n > 0) --n;
  return n;
}

// Sends what the client's window allows; FIN once the remote ended and all
// data is out.
void PumpToClient(TcpConItem& c) {
  if (c.state < kEstablished || c.closed || c.fin_sent) return;
  // The relay's client's sink, taken once for the whole window (none when
  // that client is gone: its segments would all be dropped).
  auto sink = SinkFor(c.generation);
  if (!sink) return;
  c.waiting_for_queue = false;
  size_t sent = 0;
  const SinkBatch batch(sink.get());  // the window's segments reach the queue together
  for (;;) {
    const size_t in_flight = c.snd_nxt - c.snd_una;
    const size_t unsent = c.to_client.size() - in_flight;
    if (unsent == 0) {
      if (c.remote_eof) {
        SendSegment(c, c.snd_nxt, kFin | kAck, 0, 0, sink.get());
        c.snd_nxt += 1;
        c.fin_sent = true;
        if (c.snd_una + 1 == c.snd_nxt) c.last_progress = os::TickCount64();
      }
      break;
    }
    const int32_t room = static_cast<int32_t>(c.client_edge - c.snd_nxt);
    if (room <= 0) break;
    if (!sink->CanSend()) {
      c.waiting_for_queue = true;
      break;
    }
    const size_t n = std::min<size_t>({unsent, c.mss, static_cast<size_t>(room)});
    if (in_flight == 0) c.last_progress = os::TickCount64();
    SendSegment(c, c.snd_nxt, kPsh | kAck, in_flight, n, sink.get());
    c.snd_nxt += static_cast<uint32_t>(n);
    sent += n;
  }
  if (sent) sink->AccountServerTraffic(0, sent);
}

// Once every byte before the client's FIN reached the socket: its sending
// side is shut down and the FIN acknowledged (with what it follows).
void ConsumeFinIfDone(TcpConItem& c) {
  if (c.closed || !c.socket || c.io_busy || !c.to_remote.empty() || !c.fin_received || c.fin_consumed) return;
  c.socket->ShutdownSend();
  c.rcv_nxt += 1;
  c.fin_consumed = true;
  SendAck(c);
  MaybeFinish(c);
}

void ConnectDone(TcpConItem& c) {
  const int err = c.socket->PendingError();
  if (err != 0) {
    Log("TCP failed - " + Endpoint(c.key));
    const Key key = c.key;
    RefuseSyn(c.generation, key, c.client, c.client_isn + 1);
    Remove(key);
    return;
  }
  c.state = kSynAckSent;
  c.snd_nxt = c.own_isn + 1;
  c.last_progress = os::TickCount64();
  SendSynAck(c);
}

namespace {

// Client data (and FIN) at `seq`; false when the relay was removed.
bool AcceptClientData(TcpConItem& c, uint32_t seq, uint8_t flags, const uint8_t* payload, size_t length) {
  if (c.fin_received) {
    SendAck(c);  // a repeated FIN, or data after it
    return true;
  }
  size_t skip = 0;
  if (SeqBefore(seq, c.end_accepted)) {
    const uint32_t dup = c.end_accepted - seq;
    if (dup > length || (dup == length && !(flags & kFin))) {
      SendAck(c);  // a pure duplicate: the end of accepted data stays
      return true;
    }
    skip = dup;
  } else if (seq != c.end_accepted) {
    SendAck(c);  // a gap: the client resends from rcv_nxt
    return true;
  }
  const size_t take = c.to_remote.Append(payload + skip, length - skip);
  c.end_accepted += static_cast<uint32_t>(take);
  if (take) c.last_activity = os::TickCount64();
  if ((flags & kFin) && skip + take == length) c.fin_received = true;  // FIN at its own sequence
  // The relay thread writes it to the socket (several segments per call)
  // and acknowledges what the socket took.
  if (skip + take < length) SendAck(c);  // trimmed: say where we are
  ConsumeFinIfDone(c);
  return true;
}

// The client's ACK / data segment for an existing relay.
void HandleClientAck(TcpConItem& c, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, const uint8_t* options,
                     size_t options_length, const uint8_t* payload, size_t length) {
  const uint64_t now = os::TickCount64();
  bool progress = false;
  bool opened = false;  // the client's window edge moved on
  if (flags & kAck) {
    const uint32_t acked = ack - c.snd_una;
    const uint32_t outstanding = c.snd_nxt - c.snd_una;
    if (acked != 0 && acked <= outstanding) {
      if (c.state == kSynAckSent) {
        c.state = kEstablished;  // our SYN is acknowledged
        c.snd_una = ack;
        c.to_client.Consume(acked - 1);
      } else {
        size_t data = acked;
        if (c.fin_sent && ack == c.snd_nxt) {
          c.fin_acked = true;
          --data;
        }
        c.to_client.Consume(data);
        c.snd_una = ack;
      }
      progress = true;
      c.last_progress = now;
      c.last_resend = 0;
      c.duplicates = 0;
      c.rto = TheTable().limits.rto_ms;
      if (c.in_recovery) {
        if (SeqBefore(ack, c.recover)) {
          RetransmitHoles(c, ParseSack(options, options_length), 16);  // a partial acknowledgement
        } else {
          c.in_recovery = false;
        }
      }
    }
    if (acked <= outstanding) {
      const uint32_t edge = ack + (static_cast<uint32_t>(window) << c.client_shift);
      opened = SeqBefore(c.client_edge, edge);
      c.client_edge = edge;
    }
    if (!progress && length == 0 && !(flags & kFin) && ack == c.snd_una && InFlightData(c) > 0 &&
        c.state >= kEstablished) {
      // A duplicate acknowledgement: something the client expected is missing.
      const SackBlocks sack = ParseSack(options, options_length);
      ++c.duplicates;
      if (!c.in_recovery && (sack.count > 0 || c.duplicates >= 2)) {
        c.in_recovery = true;
        c.recover = c.snd_nxt;
        c.rexmit_next = c.snd_una;
      }
      if (c.in_recovery) RetransmitHoles(c, sack, 16);
    }
    c.last_window = window;
  }
  if (c.state == kSynAckSent) return;  // no data before the handshake is done

  if ((length > 0 || (flags & kFin)) && !AcceptClientData(c, seq, flags, payload, length)) return;
  if (progress || opened) {
    // Room in the client's window: send on from the buffer; the relay
    // thread refills it from the socket.
    PumpToClient(c);
    MaybeFinish(c);
  }
  if (!c.closed) NoteInterest(c);
}

void ParseSynOptions(const uint8_t* seg, size_t header, uint16_t* mss, int* shift, bool* has_shift) {
  size_t i = 20;
  while (i < header) {
    const uint8_t kind = seg[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= header) break;
    const uint8_t len = seg[i + 1];
    if (len < 2 || i + len > header) break;
    if (kind == 2 && len == 4) *mss = wire::LoadBe16(seg + i + 2);
    if (kind == 3 && len == 3) {
      *has_shift = true;
      *shift = std::min<int>(seg[i + 2], 14);
    }
    i += len;
  }
}

}  // namespace
}  // namespace tcp

using namespace tcp;

void HandleClientTcp(const uint8_t* seg, size_t length, uint32_t client, uint32_t destination) {
  if (length < 20) return;
  const size_t header = static_cast<size_t>(seg[12] >> 4) * 4;
  if (header < 20 || header > length) return;
  const Key key{destination, wire::LoadNet16(seg), wire::LoadNet16(seg + 2)};
  const uint32_t seq = wire::LoadBe32(seg + 4);
  const uint32_t ack = wire::LoadBe32(seg + 8);
  const uint8_t flags = seg[13];
  const uint16_t window = wire::LoadBe16(seg + 14);
  const uint8_t* payload = seg + header;
  const size_t payload_length = length - header;
  const uint64_t generation = CurrentClientGeneration();
  auto& t = TheTable();

  if (flags & kSyn) {
    if (flags & (kAck | kRst)) return;
    if (!IsEndpointAllowed(destination, key.destination_port)) {
      Log("TCP denied - " + Endpoint(key));
      RefuseSyn(generation, key, client, seq + 1);
      return;
    }
    {
      std::lock_guard<CCriticalSection> g(t.lock);
      auto it = t.items.find(key);
      if (it != t.items.end()) {
        TcpConItem& old = *it->second;
        if (!old.closed && old.client_isn == seq) {
          if (old.state == kSynAckSent) SendSynAck(old);  // our SYN-ACK was lost
          return;
        }
      }
    }
    // The socket is made and its connect started outside the table lock, so
    // a slow socket() or connect() holds up no other relay.
    std::shared_ptr<os::Socket> socket = os::Socket::Open(os::SocketKind::kTcp);
    {
      const uint32_t gateway = TunnelAddresses::Get().gateway;
      const os::Ipv4Endpoint target{destination == gateway ? Ipv4(127, 0, 0, 1) : destination, key.destination_port};
      int rc = -1, err = os::kWsaEmfile;
      if (socket && socket->SetNonBlocking(true) == 0) {
        rc = socket->Connect(target);
        err = rc == 0 ? 0 : os::LastSocketError();
      }
      if (rc != 0 && err != os::kWsaEwouldblock && err != os::kWsaEinprogress) {
        Log("TCP failed - " + Endpoint(key));
        RefuseSyn(generation, key, client, seq + 1);
        return;
      }
    }
    bool inserted = false;
    {
      std::lock_guard<CCriticalSection> g(t.lock);
      auto it = t.items.find(key);
      if (it != t.items.end()) Remove(key);  // a new connection on the key of an ended one
      auto item = std::make_unique<TcpConItem>(t.limits.to_remote_bytes, t.limits.to_client_bytes);
      TcpConItem& c = *item;
      c.key = key;
      c.client = client;
      c.generation = generation;
      c.own_isn = Now32() * 40u;
      c.snd_una = c.snd_nxt = c.own_isn;
      c.client_isn = seq;
      c.rcv_nxt = c.end_accepted = seq + 1;
      c.last_activity = os::TickCount64();
      c.rto = t.limits.rto_ms;
      uint16_t mss = 0;
      int shift = 0;
      bool has_shift = false;
      ParseSynOptions(seg, header, &mss, &shift, &has_shift);
      c.mss = std::clamp<uint16_t>(mss ? mss : kDefaultMss, 64, kMaxSegmentData);
      c.client_shift = has_shift ? shift : 0;
      c.own_shift = (has_shift && shift != 0) ? kOwnWindowShift : 0;
      if (c.own_shift == 0) {
        c.to_remote = ByteRing(std::min<size_t>(t.limits.to_remote_bytes, 64000));
      }
      c.client_edge = c.own_isn + window;  // a SYN's window is never scaled
      c.socket = std::move(socket);
      Log("TCP connected - " + Endpoint(key));
      c.state = kConnecting;
      t.items.emplace(key, std::move(item));
      inserted = true;
      EnsureThread();
      if (t.poller) t.poller->Wake();
      if (t.items.size() >= kMaxTcpRelays) {
        // Never the relay just inserted: it is the newest anyway, but make sure.
        auto mine = t.items.extract(key);
        EvictTcpConnection(false);
        t.items.insert(std::move(mine));
      }
    }
    if (inserted && TcpRelayCount() + UdpRelayCount() > kCombinedRelayLimit) {
      if (UdpRelayCount() <= kUdpShare)
        EvictTcpConnection(true);
      else
        EvictUdpItem();
    }
    return;
  }

  std::lock_guard<CCriticalSection> g(t.lock);
  auto it = t.items.find(key);
  if (it == t.items.end()) return;
  TcpConItem& c = *it->second;
  if (flags & kRst) {
    Remove(key);
    return;
  }
  if (c.closed) {
    if (flags & kFin) SendAck(c);
    return;
  }
  if (c.state == kConnecting) return;
  HandleClientAck(c, seq, ack, flags, window, seg + 20, header - 20, payload, payload_length);
}

void ResetTcp() {
  auto& t = TheTable();
  std::lock_guard<CCriticalSection> g(t.lock);
  t.items.clear();
  if (t.poller) t.poller->Wake();
}

}  // namespace gw

size_t TcpRelayCount() {
  auto& t = gw::tcp::TheTable();
  std::lock_guard<CCriticalSection> g(t.lock);
  return t.items.size();
}

void SetTcpRelayLimitsForTest(const TcpRelayLimits& limits) {
  auto& t = gw::tcp::TheTable();
  std::lock_guard<CCriticalSection> g(t.lock);
  t.limits = limits;
}

}  // namespace zr
