// The program's congestion control for UDT sockets: UDT's native rate-based
// algorithm with a larger start and floor of the congestion window (128
// packets instead of 16). It derives from the library's CCC and is handed to
// every UDT socket through a factory (UDT_CC); the library has a global class
// of the same name, so this one lives in namespace zr.
//
// The library calls the instance on its sending and receiving threads under
// its own locks; the class keeps no shared state except the C library's
// random generator, which it seeds before each draw. Only built with UDT.
#pragma once

#include <cstdint>

namespace zr {

inline constexpr double kUdtInitialWindow = 128.0;  // packets (UDT's native: 16)
inline constexpr double kUdtWindowFloor = 128.0;    // added after slow start (native: 16)
inline constexpr int kUdtMss = 1380;
inline constexpr int kUdtFlightFlag = 1024;
inline constexpr int kUdtSendBuffer = 1048576;
inline constexpr int kUdtRecvBuffer = 1048576;
inline constexpr int kUdpSendBuffer = 32768;
inline constexpr int kUdpRecvBuffer = 2097152;
// A full ACK from the receiver after this many data packets, besides the ACK
// timer. The library checks its ACK timer only when a packet arrives (or after
// 100 ms of silence), and data becomes readable, and send buffer space free,
// only with a full ACK: with the 1 MB buffers above (712 packets) a sender
// that filled either buffer within one timer period stalled for 100 ms.
inline constexpr int kUdtAckInterval = 64;

// UDT's 31-bit sequence arithmetic.
int32_t SeqLength(int32_t a, int32_t b);
int32_t SeqCompare(int32_t a, int32_t b);
int32_t SeqDecrement(int32_t a);

}  // namespace zr

#if defined(ZR_HAVE_UDT)
#include <udt/ccc.h>

namespace zr {

class CUDTCC : public ::CCC {
 public:
  CUDTCC();
  ~CUDTCC() override = default;
  void init() override;
  void onACK(int32_t ack) override;
  void onLoss(const int32_t* losslist, int size) override;
  void onTimeout() override;

  // For tests: the values the library reads back and keeps up to date.
  double send_period() const { return m_dPktSndPeriod; }
  double window() const { return m_dCWndSize; }
  bool slow_start() const { return slow_start_; }

 protected:
  // The current time in microseconds (tick count in ms times 1,000); tests override.
  virtual uint64_t NowUs();

  int rc_interval_ = 0;
  uint64_t last_rc_time_ = 0;
  bool slow_start_ = true;
  int32_t last_ack_ = 0;
  bool loss_ = false;
  int32_t last_dec_seq_ = 0;
  double last_dec_period_ = 1.0;
  int nak_count_ = 0;
  int dec_random_ = 1;
  int avg_nak_num_ = 0;
  int dec_count_ = 0;
};

}  // namespace zr
#endif
