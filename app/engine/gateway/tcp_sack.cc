// Loss recovery of the TCP relay: resending from the oldest unacknowledged
// byte after a time-out, and the holes the client's SACK blocks (or repeated
// acknowledgements) point at during a recovery. Runs on whichever thread
// holds the table lock (the reader thread on an acknowledgement, the relay
// thread on a time-out).
#include <algorithm>

#include "engine/gateway/packet.h"
#include "engine/gateway/tcp_relay_internal.h"

namespace zr::gw::tcp {

// Resends up to `count` segments from the oldest unacknowledged byte.
void Retransmit(TcpConItem& c, int count) {
  if (c.state == kSynAckSent) {
    SendSynAck(c);
    return;
  }
  const size_t data = InFlightData(c);
  size_t off = 0;
  for (int i = 0; i < count; ++i) {
    if (off < data) {
      const size_t n = std::min<size_t>(c.mss, data - off);
      SendSegment(c, c.snd_una + static_cast<uint32_t>(off), kPsh | kAck, off, n);
      off += n;
    } else {
      if (c.fin_sent && !c.fin_acked) SendSegment(c, c.snd_una + static_cast<uint32_t>(data), kFin | kAck);
      break;
    }
  }
}

SackBlocks ParseSack(const uint8_t* opt, size_t n) {
  SackBlocks b;
  size_t i = 0;
  while (i < n) {
    if (opt[i] == 0) break;
    if (opt[i] == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= n) break;
    const size_t len = opt[i + 1];
    if (len < 2 || i + len > n) break;
    if (opt[i] == 5) {
      for (size_t k = i + 2; k + 8 <= i + len && b.count < 4; k += 8) {
        b.left[b.count] = wire::LoadBe32(opt + k);
        b.right[b.count] = wire::LoadBe32(opt + k + 4);
        ++b.count;
      }
    }
    i += len;
  }
  return b;
}

// Resends the holes the client reported (or, without SACK blocks, the first
// unacknowledged segment), each once per recovery, at most `budget` segments.
void RetransmitHoles(TcpConItem& c, const SackBlocks& sack, int budget) {
  const uint32_t data_end = c.snd_una + static_cast<uint32_t>(InFlightData(c));
  uint32_t limit = c.snd_una + c.mss;
  for (int k = 0; k < sack.count; ++k) {
    if (SeqBefore(limit, sack.right[k]) && !SeqBefore(data_end, sack.right[k])) limit = sack.right[k];
  }
  uint32_t pos = SeqBefore(c.rexmit_next, c.snd_una) ? c.snd_una : c.rexmit_next;
  while (budget > 0 && SeqBefore(pos, limit) && SeqBefore(pos, data_end)) {
    uint32_t end = data_end;
    bool covered = false;
    for (int k = 0; k < sack.count; ++k) {
      if (!SeqBefore(pos, sack.left[k]) && SeqBefore(pos, sack.right[k])) {
        pos = sack.right[k];
        covered = true;
        break;
      }
      if (SeqBefore(pos, sack.left[k]) && SeqBefore(sack.left[k], end)) end = sack.left[k];
    }
    if (covered) continue;
    const uint32_t len = std::min<uint32_t>(c.mss, end - pos);
    SendSegment(c, pos, kPsh | kAck, pos - c.snd_una, len);
    pos += len;
    --budget;
  }
  if (SeqBefore(c.rexmit_next, pos)) c.rexmit_next = pos;
}

}  // namespace zr::gw::tcp
