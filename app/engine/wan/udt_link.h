// The UDT side of the WAN link: the UDT socket holder (UdtField), the
// rendezvous connection over the punched UDP socket (CreateUdtConnection),
// the send loop (UdtSendAll) and the thin wrappers the links use for the data
// path and error texts.
//
// The UDT library (4.11) is a dependency; only udt_link.cc and
// udt_congestion.cc include it, and they compile it in only when ZR_HAVE_UDT
// is defined (Linux with libudt-dev; Windows when a UDT build is supplied).
// Without it the functions fail: CreateUdtConnection gives 0 with the error
// code kUdtUnavailable, so the relay remains the only WAN path.
//
// Threads: the link's session thread creates, receives and closes; its send
// queue thread sends at the same time, which UDT allows. A UdtField is
// exchanged atomically: Close() takes the id out first and then closes it,
// so no id is closed twice; UDT's socket ids are not reused soon, so a call
// racing the close fails with a UDT error instead of touching another socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "zr/os/socket.h"

namespace zr {

using UdtSocket = int32_t;
inline constexpr int kUdtConnectionLost = 2001;  // CUDTException ECONNLOST
inline constexpr int kUdtUnavailable = 9999;     // no UDT library in this build

// True when this build has the UDT library.
bool HaveUdt();

// What the send loop hands UDT while the congestion control is in slow
// start: one congestion window per rate-control step.
//
// Slow start ends at the first step whose window exceeds the receiver's, and
// the pace it then sets is the receive rate that the library smooths from
// the receiver's reports: at most one report per step, each weighted 1/8,
// from a placeholder of 16 packets/s (and the first report after a quiet
// spell counts the quiet as well). Over a path that takes more than a window
// per step (loopback, a LAN) the send loop filled the window within one
// step, so slow start ended 10 ms into the first transfer with no real
// report, or one: the link then began at about 16 packets/s or an eighth of
// the receiver's rate and gained only some 100 Mbit/s a second after that.
// Fed one window per step, the window about doubles each step and slow
// start ends after four or five steps (40-50 ms), on two to four reports. A
// path that takes less than a window per step (a WAN: the window per round
// trip) is not held back by this. Slow start is seen from the send period:
// the control keeps its initial 1 us until slow start ends and sets it from
// the rate (or the window) when it does.
class UdtStartFeed {
 public:
  // The rate-control step (10 ms), counted on a millisecond clock: a step
  // of 11 ms lets the first acknowledgement of each window start a new
  // step of the control.
  static constexpr uint64_t kStepMs = 11;
  static constexpr double kSlowStartPeriodUs = 1.0;  // the send period until slow start ends

  // How many of `left` bytes may go to UDT at tick `now_ms`, given the
  // control's send period and congestion window (packets) and the payload
  // of one packet; 0 means wait *wait_ms. Slow start is over once the send
  // period differs from the initial one (for good: it never starts again).
  int Allow(uint64_t now_ms, double send_period_us, int window_packets, int payload, int left, uint64_t* wait_ms);
  // `bytes` went to UDT.
  void Took(int bytes) { budget_ -= bytes; }
  bool over() const { return over_; }
  void End() { over_ = true; }

 private:
  bool over_ = false;
  bool started_ = false;
  uint64_t step_start_ = 0;  // tick of the current step
  int64_t budget_ = 0;       // bytes of the current step's window not yet handed over
};

class UdtField {
 public:
  UdtSocket Get() const { return s_.load(); }
  void Set(UdtSocket s) { s_.store(s); }
  bool empty() const { return s_.load() <= 0; }
  // Empties the field, then closes the socket (0 and invalid ids are never closed).
  void Close();
  // UdtSendAll of the socket in the field with the field's slow-start feed
  // (one sender at a time); -1 when the field is empty.
  int Send(const void* data, int length);

 private:
  std::atomic<UdtSocket> s_{0};  // the UDT socket id (0: none)
  std::mutex send_lock_;         // guards feed_
  UdtStartFeed feed_;
};

// The program's UDT options on a new rendezvous socket, bound over the
// punched UDP socket of `udp` and connected to the peer (host-order port).
// The connect runs asynchronously and is watched until it is up, fails, the
// deadline (WanSettings::udt_connect_timeout_ms) passes, or `cancel` becomes
// true (a stop). On success the UDP descriptor belongs to UDT (UDT was given
// its own duplicate, so the field's socket is emptied here and closed by its
// last holder without touching UDT's); returns the UDT socket, also put in
// *out while connecting so a Close of *out cancels it. On failure returns 0
// with the UDT error code in *error; the caller still owns `udp`.
UdtSocket CreateUdtConnection(os::SocketField& udp, uint32_t peer_address, uint16_t peer_port, UdtField* out,
                              const std::atomic<bool>* cancel, int* error);

// Sends everything (blocking); after a partial send it waits 10 ms before the
// rest. Each send first waits until the send buffer has room for the whole
// remainder (or the connection breaks or closes), so that UDT takes it in
// one piece and the pause is the exception. With `feed`, what goes to UDT
// in slow start follows it (see UdtStartFeed). The full length, or the first
// result of UDT::send that is 0 or less.
int UdtSendAll(UdtSocket s, const void* data, int length, UdtStartFeed* feed = nullptr);
// The bytes one UDT::send would take now (whole packets of payload free in
// the send buffer); -1 when the socket does not say.
int UdtSendRoom(UdtSocket s);
// One UDT::recv; timeout_ms < 0 waits without limit. -1 on an error or the time-out.
int UdtRecv(UdtSocket s, void* buffer, int capacity, int timeout_ms);
// The calling thread's last UDT error code.
int UdtLastError();

// Performance figures of a connected socket (perfmon); false when unknown.
struct UdtPerf {
  int congestion_window = 0;
  int flow_window = 0;
  double send_period_us = 0;
  int64_t packets_sent = 0;
  int64_t packets_lost = 0;
  int64_t packets_retransmitted = 0;
};
bool UdtPerfmon(UdtSocket s, UdtPerf* perf);

// A plain UDT peer for tests: a rendezvous socket with the library's own
// congestion control over the UDP socket (tests only).
UdtSocket CreatePlainUdtRendezvous(os::SocketField& udp, uint32_t peer_address, uint16_t peer_port, int* error);

}  // namespace zr
