// zr::CUDTCC: UDT's native rate control (slow start, then the rate-control
// step every SYN interval and the randomised decrease per congestion period)
// with the program's window constants, plus a full ACK every
// kUdtAckInterval packets; see udt_congestion.h.
#include "engine/wan/udt_congestion.h"

#include <cmath>
#include <cstdlib>

#include "zr/os/clock.h"

namespace zr {

// Counts both ends, so equal numbers give 1. When b has wrapped past the 31-bit top, the unsigned
// sum adds the range back: a = 0x7FFFFFFF, b = 0 gives 2.
int32_t SeqLength(int32_t a, int32_t b) {
  return a <= b ? b - a + 1 : int32_t(uint32_t(b) - uint32_t(a) + 0x7FFFFFFFu + 2u);
}
// Only the sign matters. A gap of 0x3FFFFFFF or more is taken as a wrap and flips it, so 0
// compares as later than 0x7FFFFFFF.
int32_t SeqCompare(int32_t a, int32_t b) {
  const int64_t d = int64_t(a) - int64_t(b);
  return (d < 0x3FFFFFFF && d > -0x3FFFFFFF) ? int32_t(d) : int32_t(int64_t(b) - int64_t(a));
}
int32_t SeqDecrement(int32_t a) { return a == 0 ? 0x7FFFFFFF : a - 1; }

}  // namespace zr

#if defined(ZR_HAVE_UDT)

namespace zr {

CUDTCC::CUDTCC() { m_dCWndSize = kUdtInitialWindow; }

uint64_t CUDTCC::NowUs() { return os::TickCount64() * 1000; }

void CUDTCC::init() {
  rc_interval_ = m_iSYNInterval;
  last_rc_time_ = NowUs();
  setACKTimer(rc_interval_);
  setACKInterval(kUdtAckInterval);  // see kUdtAckInterval
  slow_start_ = true;
  last_ack_ = m_iSndCurrSeqNo;
  loss_ = false;
  // One before the current number, so a loss of that very packet already counts as new in onLoss.
  last_dec_seq_ = SeqDecrement(last_ack_);
  last_dec_period_ = 1.0;
  avg_nak_num_ = 0;
  nak_count_ = 0;
  dec_random_ = 1;
  m_dCWndSize = kUdtInitialWindow;
  m_dPktSndPeriod = 1.0;
}

void CUDTCC::onACK(int32_t ack) {
  const uint64_t now = NowUs();
  if (now - last_rc_time_ < uint64_t(rc_interval_)) return;
  last_rc_time_ = now;
  // Kept from before the update, so the ACK that ends slow start does not also replace the window
  // it has just grown.
  const bool began_in_slow_start = slow_start_;
  if (slow_start_) {
    m_dCWndSize += SeqLength(last_ack_, ack);
    last_ack_ = ack;
    if (m_dCWndSize > m_dMaxCWndSize) {
      slow_start_ = false;
      if (m_iRcvRate > 0)
        m_dPktSndPeriod = 1000000.0 / m_iRcvRate;
      else
        m_dPktSndPeriod = (m_iRTT + rc_interval_) / m_dCWndSize;
    }
  }
  if (!began_in_slow_start) m_dCWndSize = m_iRcvRate / 1000000.0 * (m_iRTT + rc_interval_) + kUdtWindowFloor;
  if (slow_start_) return;
  if (loss_) {
    loss_ = false;
    return;
  }
  // Spare capacity in packets per second: estimated bandwidth less the present sending rate.
  int64_t b = int64_t(m_iBandwidth - 1000000.0 / m_dPktSndPeriod);
  if (m_dPktSndPeriod > last_dec_period_ && (m_iBandwidth / 9) < b) b = m_iBandwidth / 9;
  double inc;
  const double min_inc = 0.01;
  if (b <= 0) {
    inc = min_inc;
  } else {
    // Packets to add per interval, stepped by powers of ten of the spare bit rate: b = 1000 with
    // an MSS of 1380 is 11.04 Mbit/s, rounded up to 10^8, giving about 0.109.
    inc = std::pow(10.0, std::ceil(std::log10(double(b) * m_iMSS * 8.0))) * 0.0000015 / m_iMSS;
    if (inc < min_inc) inc = min_inc;
  }
  m_dPktSndPeriod = (m_dPktSndPeriod * rc_interval_) / (m_dPktSndPeriod * inc + rc_interval_);
}

void CUDTCC::onLoss(const int32_t* losslist, int size) {
  if (slow_start_) {
    slow_start_ = false;
    // With a known receive rate, this loss only sets the period; loss_ stays false, so the next
    // rate step is not skipped.
    if (m_iRcvRate > 0) {
      m_dPktSndPeriod = 1000000.0 / m_iRcvRate;
      return;
    }
    m_dPktSndPeriod = m_dCWndSize / (m_iRTT + rc_interval_);
  }
  loss_ = true;
  if (losslist == nullptr || size <= 0) return;
  const int32_t first = losslist[0] & 0x7FFFFFFF;
  // A loss beyond the last decrease opens a new congestion period.
  if (SeqCompare(first, last_dec_seq_) > 0) {
    last_dec_period_ = m_dPktSndPeriod;
    m_dPktSndPeriod = std::ceil(m_dPktSndPeriod * 1.125);
    avg_nak_num_ = int(std::ceil(avg_nak_num_ * 0.875 + nak_count_ * 0.125));
    nak_count_ = 1;
    dec_count_ = 1;
    last_dec_seq_ = m_iSndCurrSeqNo;
    std::srand(unsigned(last_dec_seq_));
    dec_random_ = int(std::ceil(avg_nak_num_ * (double(std::rand()) / RAND_MAX)));
    // It divides nak_count_ below, so it must not be zero.
    if (dec_random_ < 1) dec_random_ = 1;
  } else if ((dec_count_++ < 5) && (0 == (++nak_count_ % dec_random_))) {
    // Within a period only four further reports are considered; with dec_random_ 2, the second and
    // fourth reports slow the sender.
    m_dPktSndPeriod = std::ceil(m_dPktSndPeriod * 1.125);
    last_dec_seq_ = m_iSndCurrSeqNo;
  }
}

void CUDTCC::onTimeout() {
  if (slow_start_) {
    slow_start_ = false;
    if (m_iRcvRate > 0)
      m_dPktSndPeriod = 1000000.0 / m_iRcvRate;
    else
      m_dPktSndPeriod = m_dCWndSize / (m_iRTT + rc_interval_);
  }
}

}  // namespace zr

#endif
