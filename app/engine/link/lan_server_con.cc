// LanServerCon: listener set-up, accept, client I/O and the closes (see the
// header for threads and the accept rules).
#include "engine/link/lan_server_con.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "engine/core/net.h"
#include "engine/core/text.h"
#include "engine/store/prefs.h"
#include "zr/os/clock.h"

namespace zr {

namespace {
// Listens on a TCP port and hands over one client connection at a time. Init opens the listener,
// Accept polls it together with the connections in pending_, and the send and receive calls work
// on whichever socket Accept last put in client_. With an opener set, a new connection is first
// sent the opener's bytes and waits in pending_ until it has returned answer_size_ bytes; without
// one it goes straight to client_. Closing empties the socket fields and wakes the poll, after
// which Accept finds the listener gone and stops.
uint16_t ToNet16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
}  // namespace

// Decides whether TakeNew reports a failed accept as kAcceptRetry or kAcceptStop; an error not
// listed here ends accepting.
bool IsTransientAcceptError(int e) {
  switch (e) {
    case os::kWsaEconnreset:
    case os::kWsaEconnaborted:
    case os::kWsaEintr:
    case os::kWsaEwouldblock:
    case os::kWsaEtimedout:
    case os::kWsaEmfile:
    case os::kWsaEnobufs:
    case os::kWsaEnetdown:
    case os::kWsaEnetunreach:
    case os::kWsaEhostunreach:
      return true;
    default:
      return false;
  }
}

LanServerCon::LanServerCon(LanPorts ports, Predicate server_current)
    : ports_(ports), server_current_(std::move(server_current)) {}

LanServerCon::~LanServerCon() { CloseAll(); }

// Returns an empty string on success, otherwise the error text. After a failed bind or listen the
// socket stays in listen_ until CloseAll.
std::string LanServerCon::Init() {
  os::NetInit();
  os::SocketPtr s = os::Socket::Open(os::SocketKind::kTcp);
  if (!s) return FormatString("Binding Fail for VPN Server, err=%d", os::LastSocketError());
  listen_.Set(s);
  // CloseAll sets closed_ before it empties listen_, so a close that came too early to find this
  // socket is noticed here.
  if (closed_.load(std::memory_order_acquire)) listen_.Cancel();
  // No linger structure is set: closing never lingers, which is the default.
  s->SetReuseAddr(true);
  // Accept waits in a poll; an accept that finds nothing must not block.
  s->SetNonBlocking(true);
  os::Ipv4Endpoint local;
  local.addr = ports_.bind_address;
  // The port is swapped to network order, so 8443 (0x20FB) becomes 0xFB20; bind_address is passed
  // on unchanged.
  local.port = ToNet16(ports_.tunnel_port);
  if (s->Bind(local) != 0) return FormatString("Binding Fail for VPN Server, err=%d", os::LastSocketError());
  if (s->Listen(kLanListenBacklog) != 0) return FormatString("Http Server listen fail, err=%d", os::LastSocketError());
  if (GetPrefInt(keys::feature_auto_lan) == 1) {
    CThread::Start(std::make_shared<ListenerThread>(beacon_, ports_.beacon_port, ports_.bind_address, server_current_));
  }
  return "";
}

// Set this before connections are pending: ReadPending measures every answer against the current
// answer_size_, while a deadline is fixed when its connection is taken.
void LanServerCon::SetOpening(Opener opener, size_t answer_size, uint32_t first_record_ms) {
  opener_ = std::move(opener);
  answer_size_ = answer_size;
  first_record_ms_ = first_record_ms;
}

// Moves the opening out, so a second call returns an empty one. Accept also clears it on entry, so
// take it before accepting again.
LanServerCon::Opening LanServerCon::TakeOpening() { return std::exchange(opening_, Opening{}); }

void LanServerCon::ClosePending() { pending_.clear(); }

namespace {
// Keeps Accept waiting: nothing to hand over or report yet.
constexpr int kKeepWaiting = 2;

// Reports -1 only when the read failed with nothing received. A peer that closed without sending
// gives 0, and a partial answer of 5 bytes gives 5 either way.
std::string DroppedText(const std::vector<uint8_t>& answer, bool failed) {
  const int got = answer.empty() && failed ? -1 : static_cast<int>(answer.size());
  return FormatString("Authentication err: read %d", got);
}
}  // namespace

// Returns 1 with the client in client_ and its address and opening filled in. kAcceptRetry reports
// one lost connection or a passing error; the others stay in pending_ for the next call.
int LanServerCon::Accept(std::string* address, std::string* reason) {
  address->clear();
  reason->clear();
  opening_ = Opening{};
  // This reference keeps the descriptor valid during the poll even when CloseAll empties listen_,
  // which is why the loop tests the field as well as l.
  os::SocketPtr l = listen_.Get();
  for (;;) {
    if (!l || (server_current_ && !server_current_()) || listen_.empty()) {
      ClosePending();
      *reason = "TCP server gone";
      return kAcceptStop;
    }
    // The oldest connection first: a deadline passed drops it.
    const uint64_t now = os::TickCount64();
    if (!pending_.empty() && now >= pending_.front().deadline) {
      *reason = DroppedText(pending_.front().opening.answer, true);
      pending_.pop_front();
      return kAcceptRetry;
    }
    int timeout = -1;
    if (!pending_.empty()) {
      // The check above guarantees now < deadline, so the unsigned difference cannot wrap. With
      // nothing pending the timeout stays -1 and only an event or a wake-up ends the wait.
      timeout = static_cast<int>(std::min<uint64_t>(pending_.front().deadline - now, INT_MAX));
    }
    if (!poller_) {
      *reason = "TCP accept error:0";
      return kAcceptStop;
    }
    std::vector<os::PollItem> items;
    items.reserve(pending_.size() + 1);
    // The listener is item 0 and pending_[i] is item i + 1. The loops below rely on that, so
    // whatever removes an entry from pending_ must return or poll afresh.
    items.push_back({l->native(), os::kReadable, 0});
    for (const Pending& p : pending_) items.push_back({p.socket->native(), os::kReadable, 0});
    if (poller_->Wait(items.data(), items.size(), timeout) < 0) {
      const int err = os::LastSocketError();
      // A wait that failed because the server was closed goes back to the top, which reports that
      // instead of a socket error.
      if ((server_current_ && !server_current_()) || listen_.empty()) continue;
      *reason = FormatString("TCP accept error:%d", err);
      return kAcceptStop;
    }
    // Answers before new connections, the oldest first.
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (items[i + 1].revents == 0) continue;
      const int r = ReadPending(pending_[i], reason);
      if (r == 0) continue;
      Pending p = std::move(pending_[i]);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      if (r < 0) return kAcceptRetry;
      client_.Set(p.socket);
      if ((server_current_ && !server_current_()) || listen_.empty()) {
        *reason = "TCP server gone";
        return kAcceptStop;
      }
      *address = p.address;
      opening_ = std::move(p.opening);
      return 1;
    }
    if (items[0].revents != 0) {
      const int r = TakeNew(*l, address, reason);
      if (r != kKeepWaiting) return r;
    }
  }
}

// The result is Accept's own, or kKeepWaiting when the connection was queued or there was nothing
// to take.
int LanServerCon::TakeNew(os::Socket& listener, std::string* address, std::string* reason) {
  os::Ipv4Endpoint peer;
  os::SocketPtr c = listener.Accept(&peer);
  const bool gone = (server_current_ && !server_current_()) || listen_.empty();
  if (!c) {
    const int err = os::LastSocketError();
    if (gone) {
      ClosePending();
      *reason = "TCP server gone";
      return kAcceptStop;
    }
    // Nothing there after all (the peer went before it was taken).
    if (err == os::kWsaEwouldblock) return kKeepWaiting;
    *reason = FormatString("TCP accept error:%d", err);
    if (!IsTransientAcceptError(err)) return kAcceptStop;
    // Out of descriptors or buffers: give the system a moment.
    if (err == os::kWsaEmfile || err == os::kWsaEnobufs) os::SleepMs(100);
    return kAcceptRetry;
  }
  // Windows hands on the listener's non-blocking mode; the session blocks.
  c->SetNonBlocking(false);
  c->SetNoDelay(true);  // records go out as they are sent (no Nagle wait)
  if (!opener_ || answer_size_ == 0) {
    client_.Set(c);
    if (gone || (server_current_ && !server_current_()) || listen_.empty()) {
      *reason = "TCP server gone";
      return kAcceptStop;
    }
    *address = os::FormatIpv4(peer.addr);
    return 1;
  }
  Pending p;
  p.socket = c;
  p.address = os::FormatIpv4(peer.addr);
  // The deadline covers the whole answer, as partial reads do not extend it: taken at tick 10000
  // with 3000 ms allowed, the connection is dropped from tick 13000 on.
  p.deadline = os::TickCount64() + first_record_ms_;
  p.opening.sent = opener_();
  // A fresh connection's send buffer takes the whole record.
  if (c->Send(p.opening.sent.data(), p.opening.sent.size()) != static_cast<int>(p.opening.sent.size())) {
    *reason = "Authentication err: fail to send init data";
    return kAcceptRetry;
  }
  std::string dropped;
  // A full queue gives up its oldest entry; the new connection is still queued, and kAcceptRetry
  // reports the dropped one.
  if (pending_.size() >= kMaxPendingConnections) {
    dropped = DroppedText(pending_.front().opening.answer, true);
    pending_.pop_front();
  }
  pending_.push_back(std::move(p));
  if (dropped.empty()) return kKeepWaiting;
  *reason = dropped;
  return kAcceptRetry;
}

// Returns 1 for a complete answer, 0 for more to come, -1 when the connection ended. With 40 of
// 100 bytes held it asks for at most 60; if 25 arrive, the answer shrinks to 65 and 0 is returned.
// Bytes after the answer stay in the socket for Recv.
int LanServerCon::ReadPending(Pending& p, std::string* reason) {
  std::vector<uint8_t>& a = p.opening.answer;
  const size_t got = a.size();
  a.resize(answer_size_);
  const int n = p.socket->Recv(a.data() + got, answer_size_ - got);
  a.resize(got + static_cast<size_t>(std::max(n, 0)));
  if (n <= 0) {
    *reason = DroppedText(a, n < 0);
    return -1;
  }
  return a.size() == answer_size_ ? 1 : 0;
}

int LanServerCon::Send(const void* data, size_t length) {
  os::SocketPtr s = client_.Get();
  if (!s) {
    os::SetLastSocketError(os::kWsaEnotconn);
    return -1;
  }
  return s->Send(data, length);
}

// Only into the room the socket has now: a send that would wait is left to
// the queue's thread, and so are the socket's errors.
int LanServerCon::TrySend(const void* data, size_t length) { return os::TrySendNow(client_, data, length); }

int LanServerCon::Recv(void* buffer, size_t capacity) {
  os::SocketPtr s = client_.Get();
  if (!s) {
    os::SetLastSocketError(os::kWsaEnotconn);
    return -1;
  }
  return ReceiveAhead(s, buffer, capacity, false, 0);
}

// The time-out counts only when no read-ahead bytes are left; otherwise those are returned at
// once.
int LanServerCon::RecvWithin(void* buffer, size_t capacity, int timeout_ms) {
  os::SocketPtr s = client_.Get();
  if (!s) {
    os::SetLastSocketError(os::kWsaEnotconn);
    return -1;
  }
  return ReceiveAhead(s, buffer, capacity, true, timeout_ms);
}

// Small reads are served from one larger receive. If 100 bytes arrive for a capacity of 5, the
// call returns 5 and a following one with capacity 200 returns the other 95 without touching the
// socket. The buffer and its positions are not locked here, so receives must not overlap.
int LanServerCon::ReceiveAhead(const os::SocketPtr& s, void* buffer, size_t capacity, bool wait, int timeout_ms) {
  // Another client since the last receive: what the old one left goes.
  if (ahead_of_.owner_before(s) || s.owner_before(ahead_of_)) {
    ahead_of_ = s;
    ahead_pos_ = ahead_end_ = 0;
  }
  if (ahead_pos_ == ahead_end_) {
    if (wait) {
      const int ready = s->Wait(os::kReadable, timeout_ms);
      if (ready < 0) return -1;
      if (ready == 0) {
        os::SetLastSocketError(os::kWsaEtimedout);
        return -1;
      }
    }
    // A large request skips the copy; this keeps the byte order because the buffer is empty here.
    if (capacity >= kLanReadAhead) return s->Recv(buffer, capacity);
    if (!ahead_) ahead_ = std::make_unique<uint8_t[]>(kLanReadAhead);
    const int n = s->Recv(ahead_.get(), kLanReadAhead);
    // Both positions stay equal on an end or error, so the next call goes to the socket again.
    if (n <= 0) return n;
    ahead_pos_ = 0;
    ahead_end_ = static_cast<size_t>(n);
  }
  const size_t n = std::min({capacity, ahead_end_ - ahead_pos_, static_cast<size_t>(INT32_MAX)});
  if (n > 0) std::memcpy(buffer, ahead_.get() + ahead_pos_, n);
  ahead_pos_ += n;
  return static_cast<int>(n);
}

std::string LanServerCon::ErrorText() { return FormatString("LAN%d", os::LastSocketError()); }

void LanServerCon::CloseClient() { CloseSocketField(client_); }

// Leaves pending_ alone, since Accept may be using it; Accept clears it once it sees the listener
// gone. The destructor calls this too, so it must stand being run twice.
void LanServerCon::CloseAll() {
  closed_.store(true, std::memory_order_release);
  CloseClient();
  beacon_->Close();
  CloseSocketField(listen_);
  // A poll in Accept returns and finds the listener gone.
  if (poller_) poller_->Wake();
}

}  // namespace zr
