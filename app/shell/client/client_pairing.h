// The client pairing flow: after a client_pairing answer, a thread of its
// own opens a cloud link in the pairing role, shows the pairing code with a
// ten-minute countdown, and waits for the two pairing messages of the cloud
// service: the first carries the pairing key (the server device accepted the
// code; the new server is stored and selected), the second says the server
// is up, and the connection request follows.
//
// One pairing runs at a time: RunningPairing() names it. A stop (the user's
// cancel, the countdown, the thread's own end) takes it out of that slot
// first; only the caller whose stop took it out shows a text, so a cancel,
// the countdown and a failed receive never both speak. Stopping closes the
// cloud socket, which ends the thread's blocking receive; the thread then
// finds itself no longer running and ends without a word. The countdown
// belongs to its pairing (the timer holds the pairing weakly), so a cancel
// followed by a new pairing never shares a countdown, and the receive limit
// ends before the countdown's last tick, so the time-out text is always the
// thread's own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/slot.h"
#include "engine/core/thread.h"
#include "zr/os/socket.h"

namespace zr {

inline constexpr int kPairingSeconds = 600;
inline constexpr int kPairingSecondMessageSeconds = 15;

class ClientPairing : public CThread, public std::enable_shared_from_this<ClientPairing> {
 public:
  ClientPairing(int32_t code, int32_t pair_id, const std::array<uint8_t, 16>& session_key, std::string address);
  ~ClientPairing() override;

  // Ends this pairing when it is the running one: countdown 0, slot
  // cleared, socket closed, the code's dialog closed. True when this call
  // ended it.
  bool Stop();
  // PairingTimerTick of this pairing (once a second); false ends the timer.
  bool TimerTick();
  int countdown() const { return countdown_.load(); }
  // The state the thread leaves once the code is shown (tests).
  void StartCountdownForTest() {
    dialog_shown_ = true;
    countdown_ = kPairingSeconds;
  }
  int32_t code() const { return code_; }
  int32_t pair_id() const { return pair_id_; }

 protected:
  void Run() override;

 private:
  bool Running() const;

  const int32_t code_;
  const int32_t pair_id_;
  std::array<uint8_t, 16> session_key_;
  const std::string address_;
  os::SocketField socket_;
  std::atomic<int> countdown_{0};
  std::atomic<bool> dialog_shown_{false};
};

Slot<ClientPairing>& RunningPairing();
bool PairingRunning();
// ClientPairing::Stop on the running pairing; true when one was stopped.
bool StopRunningPairing();
// The pairing hand-over of a client_pairing answer: creates the pairing,
// makes it the running one and starts it (nothing when the client was turned
// off meanwhile).
void StartClientPairing(int32_t code, int32_t pair_id, const std::array<uint8_t, 16>& session_key,
                        const std::string& address);

// Checks and stores one first pairing message: the pairing key (bytes 16..31,
// CBC under the session key with S as IV), the server's hardware id (offset
// 56, 7 characters of the id alphabet) and name (offset 64). The key is
// stored in the form the logon gate asks for (protected under `sid` when it
// is not empty). True when the server was added to the client pairing list.
bool StorePairingMessage(const uint8_t message[128], const std::array<uint8_t, 16>& session_key,
                         const std::array<uint8_t, 16>& s, int32_t pair_id, const std::string& sid);

// Seven characters of the hardware-id alphabet (letters, digits, "-", ".").
bool IsCloudHardwareId(const std::string& hw_id);

}  // namespace zr
