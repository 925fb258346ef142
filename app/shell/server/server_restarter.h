// The server restarter: brings a WAN server back after its cloud link failed.
//
// When the WAN link gives up (its cloud link went silent, dropped, or a
// report could not be sent) it calls StartServerRestarter on the session's
// thread. If the user keeps the server active and it had run for more than
// ten seconds, a SvrRestarter thread counts down on the page (5 ticks, a
// tick being 1,000..1,255 ms drawn at random per run), probes the cloud-link
// server (a TCP connect to its probe port, with a time-out, whose local
// address tells which network the PC is on now), refuses to restart a
// server that allowed the local network when that address changed, checks
// that the cloud service's domain resolves, and then sends server_wait as
// the on button would. A failure shows why and retries after 30 ticks.
//
// The schedule is RestartSchedule, a step function of the time (no thread,
// no sleep: tests call Step with the times they like); SvrRestarter is the
// thread that sleeps between its steps. Stopping (the on or off button, a
// mode switch) sets the stop flag and cancels the probe's socket through
// its SocketField, so a probe blocked in connect returns at once.
//
// Threads: StartServerRestarter on the server session's thread,
// StopServerRestarter on the UI thread or the restarter's own; the running
// restarter is a Slot, the flags atomics. Page texts are posted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/thread.h"
#include "zr/os/socket.h"

namespace zr {

inline constexpr uint64_t kRestartAfterStartMs = 10000;
inline constexpr int kRestartFirstCountdown = 5;
inline constexpr int kRestartRetryCountdown = 30;
// The probe connect gives up after this long.
inline constexpr int kRestartProbeTimeoutMs = 10000;

// What one restart run asks of the world.
class RestarterEnv {
 public:
  virtual ~RestarterEnv() = default;
  virtual bool Stopped() = 0;
  // The local address (network order) of a TCP connection to the cloud-link
  // server's probe port, 0 when it could not be made.
  virtual uint32_t Probe() = 0;
  // True when the cloud service's domain resolves.
  virtual bool ResolveCloudDomain() = 0;
};

class RestartSchedule {
 public:
  RestartSchedule(RestarterEnv& env, uint32_t tick_ms) : env_(env), tick_ms_(tick_ms) {}
  // The run begins at `now`: its first step is due one tick later.
  uint64_t Begin(uint64_t now);
  // Runs the step due at `now`; the time the next one is due, or 0 when the
  // run is over (restarted, given up, or stopped).
  uint64_t Step(uint64_t now);

 private:
  uint64_t Fail(uint64_t now, const char* text);
  RestarterEnv& env_;
  const uint32_t tick_ms_;
  int countdown_ = kRestartFirstCountdown;
  int left_ = 0;
  bool counting_ = false;
};

// The tick of a run from one random byte: 1,000 + b for odd b, else
// 1,000 + (256 - b) mod 256.
uint32_t RestartTickFromByte(uint8_t b);

class SvrRestarter : public CThread, private RestarterEnv {
 public:
  SvrRestarter() = default;
  ~SvrRestarter() override;
  // Sets the stop flag and cancels a probe in progress.
  void Stop();

 protected:
  void Run() override;

 private:
  bool Stopped() override { return stop_.load(); }
  uint32_t Probe() override;
  bool ResolveCloudDomain() override;

  std::atomic<bool> stop_{false};
  os::SocketField probe_;
};

void StartServerRestarter();
void StopServerRestarter();
// True from a restarter's start until it restarts the server or is stopped.
bool ServerRestartPending();
// The restarter that runs now (tests).
std::shared_ptr<SvrRestarter> RunningServerRestarter();

}  // namespace zr
