// The TCP relay's thread (CAllSocketThread): one poll loop over every relay
// socket plus a wake-up, the socket reads and writes with the table lock
// dropped, and the timers (retransmission, window probes, the idle sweep).
// See tcp_relay.h for the threads and locks.
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/gateway/gateway_internal.h"
#include "engine/gateway/tcp_relay_internal.h"
#include "zr/os/clock.h"

namespace zr::gw::tcp {

namespace {

bool Paused(uint64_t until) { return until != 0 && os::TickCount64() < until; }

int WantedEvents(const TcpConItem& c) {
  if (c.closed || !c.socket) return 0;
  if (c.state == kConnecting) return os::kWritable;
  int ev = 0;
  if (!c.remote_eof && c.to_client.free_space() > 0) ev |= os::kReadable;
  if (!c.to_remote.empty()) ev |= os::kWritable;
  return ev;
}

}  // namespace

class CAllSocketThread : public CThread {
 public:
  ~CAllSocketThread() override {
    auto& t = TheTable();
    std::lock_guard<CCriticalSection> g(t.lock);
    if (t.thread == this) t.thread = nullptr;
  }

 protected:
  void Run() override;
};

// After the reader thread changed a relay: wake the relay thread when the
// relay now needs an event it is not waiting for.
void NoteInterest(TcpConItem& c) {
  auto& t = TheTable();
  const int want = WantedEvents(c);
  if ((want & ~c.polled_events) != 0 && t.poller) {
    c.polled_events |= want;  // one wake-up per pass, not one per segment
    t.poller->Wake();
  }
}

void EnsureThread() {
  auto& t = TheTable();
  if (!t.poller) t.poller = os::Poller::Create();
  if (t.thread || !t.poller) return;
  auto thread = std::make_shared<CAllSocketThread>();
  t.thread = thread.get();
  CThread::Start(std::move(thread));  // a failed start clears t.thread in the destructor
}

namespace {

void TimerPass(uint64_t now, bool sweep) {
  auto& t = TheTable();
  for (auto it = t.items.begin(); it != t.items.end();) {
    TcpConItem& c = *it->second;
    ++it;  // handling may remove c
    if (c.closed) {
      if (Elapsed(now, c.close_time) > 2000) Remove(c.key);
      continue;
    }
    if (c.waiting_for_queue) PumpToClient(c);
    if (c.snd_nxt != c.snd_una && Elapsed(now, c.last_progress) >= c.rto) {
      if (c.state == kSynAckSent || InFlightData(c) == 0) {
        Retransmit(c, 1);  // the SYN-ACK or a lone FIN
      } else {
        c.in_recovery = true;  // start over from the oldest byte
        c.recover = c.snd_nxt;
        c.rexmit_next = c.snd_una;
        RetransmitHoles(c, SackBlocks{}, 1);
      }
      c.last_progress = now;
      c.rto = std::min<uint32_t>(c.rto * 2, 3000);
    }
    if (!c.closed && c.state >= kEstablished && c.snd_nxt == c.snd_una && c.to_client.size() > InFlightData(c) &&
        static_cast<int32_t>(c.client_edge - c.snd_nxt) < c.mss && Elapsed(now, c.last_probe) >= 200 &&
        Elapsed(now, c.last_activity) >= 200) {
      // The client's window is shut and nothing is in flight: its window
      // update may have been lost, so ask for the window again (an ACK below
      // snd_nxt, which the client answers with its current window).
      c.last_probe = now;
      SendSegment(c, c.snd_nxt - 1, kAck);
    }
    if (sweep) {
      if (IsStale(c, now)) Abort(c);
    }
  }
}

// One readiness event of a relay: the socket calls run with the table lock
// dropped (the buffers pinned, the item kept alive by `item`), the results
// are applied under it. Entered and left with `g` holding the lock.
void RelayIo(Table& t, std::shared_ptr<TcpConItem> item, const os::SocketPtr& socket, int ev,
             std::lock_guard<CCriticalSection>&) {
  TcpConItem& c = *item;
  auto sink = Sink();
  const uint8_t* out = nullptr;
  size_t out_n = 0;
  if ((ev & os::kWritable) && !c.to_remote.empty() && !(sink && Paused(sink->FromClientPauseUntil()))) {
    out = c.to_remote.HeadSpan(&out_n);
  }
  uint8_t* in = nullptr;
  size_t in_n = 0;
  if ((ev & (os::kReadable | os::kErrored)) && !c.remote_eof && !(sink && Paused(sink->ToClientPauseUntil()))) {
    in = c.to_client.TailSpan(c.to_client.free_space(), &in_n);
  }
  if (!out && !in) {
    ConsumeFinIfDone(c);
    return;
  }
  c.io_busy = true;
  c.to_remote.Pin();
  c.to_client.Pin();
  int sent = 0, sent_err = 0, got = 0, got_err = 0;
  t.lock.unlock();  // recursive lock: the relay thread holds it exactly once here
  if (out) {
    sent = socket->Send(out, out_n);
    if (sent < 0) sent_err = os::LastSocketError();
  }
  if (in) {
    got = socket->Recv(in, in_n);
    if (got < 0) got_err = os::LastSocketError();
  }
  t.lock.lock();
  c.io_busy = false;
  c.to_remote.Unpin();
  c.to_client.Unpin();
  auto it = t.items.find(c.key);
  if (it == t.items.end() || it->second != item) return;  // removed meanwhile
  if (c.closed) {
    c.to_client.Clear();
    c.to_remote.Clear();
    return;
  }
  auto failed = [](int err) { return err != os::kWsaEwouldblock && err != os::kWsaEinprogress; };
  if (out) {
    if (sent > 0) {
      c.to_remote.Consume(static_cast<size_t>(sent));
      c.rcv_nxt += static_cast<uint32_t>(sent);
      if (sink) sink->AccountServerTraffic(1, static_cast<size_t>(sent));
      if (!c.to_remote.empty() || !c.fin_received) SendAck(c);  // one ACK for everything written
    } else if (sent < 0 && failed(sent_err)) {
      Abort(c);
      return;
    }
  }
  if (in) {
    if (got > 0) {
      c.to_client.Commit(static_cast<size_t>(got));
    } else if (got == 0) {
      c.remote_eof = true;
    } else if (failed(got_err)) {
      Abort(c);
      return;
    }
  }
  ConsumeFinIfDone(c);
  if (c.closed) return;
  PumpToClient(c);
  MaybeFinish(c);
}

}  // namespace

void CAllSocketThread::Run() {
  auto& t = TheTable();
  std::vector<os::PollItem> items;
  std::vector<Key> keys;
  std::vector<os::SocketPtr> sockets;  // keeps descriptors alive during the wait
  uint64_t last_timer = 0, last_sweep = os::TickCount64();
  for (;;) {
    int timeout = 500;
    {
      std::lock_guard<CCriticalSection> g(t.lock);
      if (t.items.empty()) {
        if (t.thread == this) t.thread = nullptr;
        return;
      }
      items.clear();
      keys.clear();
      sockets.clear();
      for (auto& [key, item] : t.items) {
        TcpConItem& c = *item;
        c.polled_events = WantedEvents(c);
        if (c.waiting_for_queue) timeout = std::min(timeout, 2);
        if (c.snd_nxt != c.snd_una || c.to_client.size() > InFlightData(c)) timeout = std::min(timeout, 50);
        if (c.closed) timeout = std::min(timeout, 1000);
        if (c.polled_events == 0) continue;
        items.push_back(os::PollItem{c.socket->native(), c.polled_events, 0});
        keys.push_back(key);
        sockets.push_back(c.socket);
      }
    }
    const int n = t.poller->Wait(items.data(), items.size(), timeout);
    if (n < 0) {
      const int err = os::LastSocketError();
      if (err != os::kWsaEnotsock && err != os::kWsaEbadf && err != os::kWsaEintr) {
        std::lock_guard<CCriticalSection> g(t.lock);
        if (t.thread == this) t.thread = nullptr;
        return;
      }
      os::SleepMs(5);
    }
    for (size_t i = 0; n > 0 && i < items.size(); ++i) {
      const int ev = items[i].revents;
      if (ev == 0) continue;
      // One relay per lock hold, so the reader thread gets in between.
      std::lock_guard<CCriticalSection> g(t.lock);
      auto it = t.items.find(keys[i]);
      if (it == t.items.end() || it->second->socket != sockets[i]) continue;
      TcpConItem& c = *it->second;
      if (c.state == kConnecting) {
        ConnectDone(c);
        continue;
      }
      if (ev & os::kErrored) {
        const int err = c.socket->PendingError();
        if (err != 0) {
          Abort(c);
          continue;
        }
      }
      if (c.closed) continue;
      RelayIo(t, it->second, sockets[i], ev, g);
    }
    std::lock_guard<CCriticalSection> g(t.lock);
    const uint64_t now = os::TickCount64();
    if (now - last_timer >= 2) {
      last_timer = now;
      const bool sweep = now - last_sweep >= 1000;
      if (sweep) last_sweep = now;
      TimerPass(now, sweep);
    }
  }
}

}  // namespace zr::gw::tcp
