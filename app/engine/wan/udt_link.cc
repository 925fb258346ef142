// UDT set-up and data path (see udt_link.h).
//
// Ownership of the punched UDP descriptor: UDT closes the descriptor that
// bind2 gave it when its channel goes. Our Socket closes its own descriptor
// when its last holder lets go. So UDT gets a duplicate made here: each side
// closes exactly its own descriptor, both name the same socket (port and NAT
// mapping), and no descriptor is ever closed twice. The original is taken
// out of the field without a shutdown, which would also end UDT's traffic.
#include "engine/wan/udt_link.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/wan/cloud_link.h"
#include "engine/wan/udt_congestion.h"
#include "zr/os/clock.h"

#if defined(ZR_HAVE_UDT)
#include <udt/ccc.h>
#include <udt/udt.h>
#endif

namespace zr {

int UdtStartFeed::Allow(uint64_t now_ms, double send_period_us, int window_packets, int payload, int left,
                        uint64_t* wait_ms) {
  *wait_ms = 0;
  if (!over_ && send_period_us != kSlowStartPeriodUs) over_ = true;
  if (over_ || left <= 0) return left;
  if (!started_ || now_ms - step_start_ >= kStepMs) {
    started_ = true;
    step_start_ = now_ms;
    budget_ = int64_t(window_packets > 0 ? window_packets : 1) * (payload > 0 ? payload : 1);
  }
  if (budget_ > 0) return int(std::min<int64_t>(left, budget_));
  *wait_ms = step_start_ + kStepMs - now_ms;
  return 0;
}

#if defined(ZR_HAVE_UDT)

namespace {

constexpr int kUdtSettleMs = 30;

void StartUdt() {
  static std::once_flag once;
  std::call_once(once, [] { UDT::startup(); });
}

sockaddr_in PeerAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  const os::Ipv4Endpoint e = MakeEndpoint(address, port);
  sa.sin_addr.s_addr = e.addr;
  sa.sin_port = e.port;
  return sa;
}

template <typename T>
void SetOpt(UDTSOCKET u, UDT::SOCKOPT opt, T value) {
  UDT::setsockopt(u, 0, opt, &value, sizeof(T));
}

UdtSocket Rendezvous(os::SocketField& udp, uint32_t peer_address, uint16_t peer_port, UdtField* out,
                     const std::atomic<bool>* cancel, int* error, bool own_cc) {
  StartUdt();
  *error = 0;
  os::SocketPtr sock = udp.Get();
  if (!sock) {
    *error = CUDTException::EINVSOCK;
    return 0;
  }
  UDTSOCKET u = UDT::socket(AF_INET, SOCK_STREAM, 0);
  if (u == UDT::INVALID_SOCK) {
    *error = UDT::getlasterror_code();
    return 0;
  }
  SetOpt<int>(u, UDT_SNDBUF, kUdtSendBuffer);
  SetOpt<int>(u, UDT_RCVBUF, kUdtRecvBuffer);
  SetOpt<int>(u, UDP_SNDBUF, kUdpSendBuffer);
  SetOpt<int>(u, UDP_RCVBUF, kUdpRecvBuffer);
  SetOpt<int>(u, UDT_FC, kUdtFlightFlag);
  SetOpt<bool>(u, UDT_REUSEADDR, true);
  SetOpt<bool>(u, UDT_RENDEZVOUS, true);
  linger off{};
  off.l_onoff = 0;
  off.l_linger = 0;
  SetOpt<linger>(u, UDT_LINGER, off);
  SetOpt<int>(u, UDT_MSS, kUdtMss);
  if (own_cc) {
    CCCFactory<zr::CUDTCC> factory;
    UDT::setsockopt(u, 0, UDT_CC, &factory, sizeof(factory));
  }
  // A descriptor of the same socket for UDT to own.
  const os::Socket::Native dup = sock->DuplicateNative();
  if (dup == os::Socket::kInvalid) {
    *error = CUDTException::EINVSOCK;
    UDT::close(u);
    return 0;
  }
  if (UDT::bind2(u, UDPSOCKET(dup)) == UDT::ERROR) {
    *error = UDT::getlasterror_code();
    UDT::close(u);
    os::Socket::CloseNative(dup);  // bind2 refused it before taking it
    return 0;
  }
  // The connect runs in the background; we watch it so a stop ends it at once.
  SetOpt<bool>(u, UDT_RCVSYN, false);
  if (out) out->Set(u);
  auto fail = [&](int code) {
    *error = code;
    if (out == nullptr || out->Get() == u) {
      if (out) out->Set(0);
      UDT::close(u);
    }
    return 0;
  };
  const sockaddr_in peer = PeerAddress(peer_address, peer_port);
  if (UDT::connect(u, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == UDT::ERROR)
    return fail(UDT::getlasterror_code());
  const uint64_t deadline = os::SystemTickCount64() + uint64_t(GetWanSettings().udt_connect_timeout_ms);
  for (;;) {
    const UDTSTATUS st = UDT::getsockstate(u);
    if (st == CONNECTED) break;
    if (st != CONNECTING && st != OPENED) return fail(CUDTException::ENOSERVER);
    if ((cancel && cancel->load()) || (out && out->Get() != u) || udp.Get() != sock)
      return fail(CUDTException::ECONNFAIL);
    if (os::SystemTickCount64() >= deadline) return fail(CUDTException::ENOSERVER);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SetOpt<bool>(u, UDT_RCVSYN, true);
  // The library's receive thread files a newly connected socket only on its
  // next turn; a data packet that arrives first is dropped without trace.
  // When that was all there was to send (the first window, or a handshake
  // record), nothing shows the loss until the retransmission time-out, which
  // ends slow start at the library's placeholder receive rate (16 packets/s)
  // and leaves the link crawling for seconds. Both ends pause here, so the
  // peer has filed its socket before our first data reaches it.
  std::this_thread::sleep_for(std::chrono::milliseconds(kUdtSettleMs));
  // The UDP socket is UDT's now (through its duplicate): our reference goes
  // without a shutdown, which would end UDT's traffic as well.
  udp.Take();
  return u;
}

}  // namespace

bool HaveUdt() { return true; }

void UdtField::Close() {
  const UdtSocket s = s_.exchange(0);
  if (s > 0) UDT::close(s);
}

UdtSocket CreateUdtConnection(os::SocketField& udp, uint32_t peer_address, uint16_t peer_port, UdtField* out,
                              const std::atomic<bool>* cancel, int* error) {
  return Rendezvous(udp, peer_address, peer_port, out, cancel, error, true);
}

UdtSocket CreatePlainUdtRendezvous(os::SocketField& udp, uint32_t peer_address, uint16_t peer_port, int* error) {
  return Rendezvous(udp, peer_address, peer_port, nullptr, nullptr, error, false);
}

namespace {

// UDT::send takes what fits in the send buffer and returns at once when that
// is only part, and UdtSendAll then pauses 10 ms. A sender faster than the
// path fills the buffer, so nearly every send came back partial: with the
// 1 MB buffer and a path that drains it in a few ms, the pauses left the
// link idle most of the time. So each send first waits, in short steps,
// until the whole remainder fits (or the buffer is empty, for a remainder
// larger than it). The free room is counted the way UDT::send counts it:
// whole packets of payload (MSS less the IP, UDP and UDT headers).
//
// The wait has no deadline of its own. When the receiver's window closes
// (its reader fell behind), the library reopens it only with its next
// acknowledgement, which can take 100 ms; a send that gave up waiting
// before that went out partial, and its 10 ms pause then left the buffer
// to run dry once the window reopened. UDT's own blocking send would wait
// just as long; the wait ends when the connection breaks or is closed
// (the send that follows then fails with UDT's error).
constexpr int kUdtPacketOverhead = 28 + 16;
constexpr int kRoomPollUs = 250;
constexpr int kStateCheckPolls = 40;  // the connection state is read every 10 ms of waiting

// The send buffer's size in packets and the payload of one packet: fixed
// once the socket is connected. False when the socket does not say.
bool SendBufferShape(UDTSOCKET u, int* packets, int* payload) {
  int buffer_bytes = 0, mss = 0;
  int len = sizeof(int);
  if (UDT::getsockopt(u, 0, UDT_SNDBUF, &buffer_bytes, &len) == UDT::ERROR) return false;
  len = sizeof(int);
  if (UDT::getsockopt(u, 0, UDT_MSS, &mss, &len) == UDT::ERROR || mss <= kUdtPacketOverhead) return false;
  *packets = buffer_bytes / (mss - 28);  // UDT_SNDBUF reads back as packets * (MSS - 28)
  *payload = mss - kUdtPacketOverhead;
  return true;
}

// Free room in bytes, given the buffer's shape; -1 when the socket does not say.
int SendRoomOf(UDTSOCKET u, int packets, int payload) {
  int queued = 0;
  int len = sizeof(int);
  if (UDT::getsockopt(u, 0, UDT_SNDDATA, &queued, &len) == UDT::ERROR) return -1;
  return packets > queued ? (packets - queued) * payload : 0;
}

void WaitForSendRoom(UDTSOCKET u, int packets, int payload, int want) {
  const int capacity = packets * payload;
  for (int polls = 1;; ++polls) {
    const int room = SendRoomOf(u, packets, payload);
    if (room < 0 || room >= want || room >= capacity) return;
    if (polls % kStateCheckPolls == 0 && UDT::getsockstate(u) != CONNECTED) return;
    std::this_thread::sleep_for(std::chrono::microseconds(kRoomPollUs));
  }
}

}  // namespace

int UdtSendRoom(UdtSocket s) {
  int packets = 0, payload = 0;
  if (!SendBufferShape(s, &packets, &payload)) return -1;
  return SendRoomOf(s, packets, payload);
}

// What of `left` the feed lets go now (waiting for the next step when this
// one's window is spent); all of it once slow start is over or when the
// socket does not say where the control is.
static int FeedAllowance(UDTSOCKET u, int payload, UdtStartFeed* feed, int left) {
  for (;;) {
    UdtPerf perf;
    if (!UdtPerfmon(u, &perf)) {
      feed->End();
      return left;
    }
    uint64_t wait_ms = 0;
    const int n = feed->Allow(os::TickCount64(), perf.send_period_us, perf.congestion_window, payload, left, &wait_ms);
    if (n > 0) return n;
    os::SleepMs(uint32_t(wait_ms));
  }
}

int UdtSendAll(UdtSocket s, const void* data, int length, UdtStartFeed* feed) {
  const char* p = static_cast<const char*>(data);
  int left = length;
  int packets = 0, payload = 0;
  const bool shaped = SendBufferShape(s, &packets, &payload);
  if (feed && !shaped) feed->End();
  while (left > 0) {
    const int offer = feed && !feed->over() ? FeedAllowance(s, payload, feed, left) : left;
    if (shaped) WaitForSendRoom(s, packets, payload, offer);
    const int n = UDT::send(s, p, offer, 0);
    if (n <= 0) return n;
    if (feed) feed->Took(n);
    p += n;
    left -= n;
    if (n < offer) os::SleepMs(10);
  }
  return length;
}

int UdtField::Send(const void* data, int length) {
  std::lock_guard<std::mutex> g(send_lock_);
  const UdtSocket s = s_.load();
  if (s <= 0) return -1;
  return UdtSendAll(s, data, length, &feed_);
}

int UdtRecv(UdtSocket s, void* buffer, int capacity, int timeout_ms) {
  // The receive time-out is set only when it differs: setting it also takes
  // the socket's send lock, which UDT::send on the queue thread holds while
  // it copies a chunk in; reading it takes neither.
  const int timeout = timeout_ms < 0 ? -1 : timeout_ms;
  int current = 0;
  int len = sizeof(int);
  if (UDT::getsockopt(s, 0, UDT_RCVTIMEO, &current, &len) == UDT::ERROR || current != timeout)
    SetOpt<int>(s, UDT_RCVTIMEO, timeout);
  const int n = UDT::recv(s, static_cast<char*>(buffer), capacity, 0);
  return n == UDT::ERROR ? -1 : n;
}

int UdtLastError() { return UDT::getlasterror_code(); }

bool UdtPerfmon(UdtSocket s, UdtPerf* perf) {
  UDT::TRACEINFO t{};
  if (UDT::perfmon(s, &t, false) == UDT::ERROR) return false;
  perf->congestion_window = t.pktCongestionWindow;
  perf->flow_window = t.pktFlowWindow;
  perf->send_period_us = t.usPktSndPeriod;
  perf->packets_sent = t.pktSentTotal;
  perf->packets_lost = t.pktSndLossTotal;
  perf->packets_retransmitted = t.pktRetransTotal;
  return true;
}

#else  // no UDT library in this build: only the relay carries WAN links

bool HaveUdt() { return false; }
void UdtField::Close() { s_.exchange(0); }
UdtSocket CreateUdtConnection(os::SocketField&, uint32_t, uint16_t, UdtField*, const std::atomic<bool>*, int* error) {
  *error = kUdtUnavailable;
  return 0;
}
UdtSocket CreatePlainUdtRendezvous(os::SocketField&, uint32_t, uint16_t, int* error) {
  *error = kUdtUnavailable;
  return 0;
}
int UdtSendRoom(UdtSocket) { return -1; }
int UdtSendAll(UdtSocket, const void*, int, UdtStartFeed*) { return -1; }
int UdtField::Send(const void*, int) { return -1; }
int UdtRecv(UdtSocket, void*, int, int) { return -1; }
int UdtLastError() { return kUdtUnavailable; }
bool UdtPerfmon(UdtSocket, UdtPerf*) { return false; }

#endif

}  // namespace zr
