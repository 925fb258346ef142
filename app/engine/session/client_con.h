// The client session: ClientCon, the session thread that opens the client's
// link, runs the handshake and reads the server's records; WriteServerQueue,
// the send queue towards the server; the KeepAliveTimer's loss watch,
// keep-alives and throttle record; the speed test; the statistics text.
//
// Ownership and threads (all objects are shared_ptr-owned):
// - CurrentClient() is the process-wide current session (a Slot). A session
//   is current from Create until the first Stop, or until its thread ends.
//   "Stop" is a ClearIf(this): only the caller that actually ends the session
//   reports its end (OnClientDisconnected), so every end is reported once.
// - The session thread: link Connect, handshake, read loop, HandleRecord and
//   the adapter writes. It holds its own reference while it runs.
// - The WriteServerQueue thread performs the sends (SendToServer). The queue
//   refers to its session weakly; CurrentServerQueue() names it while it runs.
//   On a link that can send without waiting (the LAN link), a data record
//   that finds the queue idle is sent by the thread that has it (the
//   adapter's I/O thread), into the room the link has at once; the rest, and
//   every record behind it, go by the queue's thread, in order. On any other
//   link every record goes by the queue's thread.
// - The KeepAliveTimer thread (started when the handshake succeeds) holds a
//   weak reference to its own session and ends as soon as that session is no
//   longer current, so a timer never touches a newer session.
// - The adapter link's I/O thread calls SendPacketToServer; the page's
//   threads call Stop, SendSpeedTest and FormatClientStats.
// - Packet batches: a thread with many packets at once (the adapter's READ
//   batch) brackets them with BeginPacketBatchToServer / End...: the session
//   keeps send_lock_ for the batch, so no other record is enciphered in
//   between, and enciphers its records back to back into one buffer, which
//   goes out as one write: sent by that thread when the queue is empty with
//   nothing in hand (what the link takes at once; the rest queued ahead of
//   later records), else queued as one entry. A batch costs no switch to
//   the queue's thread, and its records one lock and no copy each.
// Locks: send_lock_ (a session's records: the queue test, the encipherment
// and the push happen together, so a packet that cannot be queued never
// advances the cipher counter) is taken before the queue's own lock. Counters
// and ticks are atomics; the extra status text sits behind text_lock_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/send_queue.h"
#include "engine/core/slot.h"
#include "engine/crypto/aes.h"
#include "engine/link/link.h"
#include "engine/proto/handshake.h"
#include "engine/proto/record.h"
#include "engine/session/seams.h"

namespace zr {

class ClientCon;
class WriteServerQueue;

Slot<ClientCon>& CurrentClient();
Slot<WriteServerQueue>& CurrentServerQueue();

// Makes the client's link when `pref_cli_lan_or_wan` is 0 (the Internet link
// registers itself here); without one the session fails with a link text.
using ClientLinkFactory = std::function<std::unique_ptr<IClientCon>()>;
void SetWanClientLinkFactory(ClientLinkFactory factory);

struct ClientConOptions {
  // Runs the KeepAliveTimer thread (tests that drive KeepAliveTick by hand
  // switch it off).
  bool keepalive_timer = true;
  uint32_t handshake_timeout_ms = kHandshakeTimeoutMs;
  // The link to use instead of the one the preferences choose (tests).
  ClientLinkFactory link_factory;
};

// Loss watch and keep-alive thresholds (milliseconds).
inline constexpr uint32_t kClientLossMs = 25000;
inline constexpr uint32_t kClientSleepGapMs = 10000;
inline constexpr uint32_t kClientKeepAliveMs = 4900;
// The client's speed test: the largest request it sends.
inline constexpr int32_t kMaxSpeedTestBlocks = 2048;

class WriteServerQueue : public ISendThread {
 public:
  // `direct`: the link can send without waiting, so a lone record goes out
  // from the thread that has it.
  WriteServerQueue(std::weak_ptr<ClientCon> owner, bool direct) : owner_(std::move(owner)) {
    set_coalesce(kRecordCoalesceBytes);  // records queued together go out in one send
    set_direct(direct);
  }

 protected:
  int32_t Write(const uint8_t* data, int32_t length) override;
  int32_t TryWrite(const uint8_t* data, int32_t length) override;
  void OnQueueEnded() override;

 private:
  std::weak_ptr<ClientCon> owner_;
};

class ClientCon : public CThread, public std::enable_shared_from_this<ClientCon> {
 public:
  // Resets the session values, reads the limits, builds the link and makes
  // the new session current (a session still current is stopped first).
  static std::shared_ptr<ClientCon> Create(std::string pairing_key, std::string password, std::string device_id,
                                           ClientConOptions options = {}, SessionHooks hooks = GetSessionHooks());
  // Create and start the thread (StartVpnClient's part). The returned
  // reference is the caller's to drop.
  static std::shared_ptr<ClientCon> StartSession(std::string pairing_key, std::string password, std::string device_id,
                                                 ClientConOptions options = {}, SessionHooks hooks = GetSessionHooks());
  ~ClientCon() override;

  // Ends the session when it is current: session_up_mb/session_down_mb, the
  // session addresses cleared, the queue stopped, the link closed. Sends
  // nothing to the server; never waits. True when this call ended it.
  bool Stop(const std::string& reason);
  bool IsCurrent() const;

  // The queue's write: sends all bytes over the link (0 on failure, which
  // ends the session with "Client send error. %s").
  int32_t SendToServer(const uint8_t* data, int32_t length);
  // The queue's direct write: what the link takes at once (0 while the
  // session is throttled: its pacing is the queue thread's).
  int32_t TrySendToServer(const uint8_t* data, int32_t length);
  // One IPv4 packet as a type-64 record (enciphered unless plain). False when
  // nothing was queued. Inside this thread's batch the record joins it.
  bool SendPacket(const uint8_t* packet, size_t length);
  // A batch of this thread's packets (see the file comment): Begin takes
  // send_lock_, End sends what the batch holds and gives the lock back. Not
  // nested; no call out of the session in between.
  void BeginPacketBatch();
  void EndPacketBatch();
  // A type-302 request for n blocks (1..2048). False without a queue.
  bool SendSpeedTest(int32_t n);
  void SendThrottleRecord();
  // The loss check and keep-alive (ClientSessionTick), and the timer's tick
  // (KeepAliveTick) of this session.
  bool SessionTick();
  bool KeepAliveTickOnce();
  // "%s|%s|%s|%s": bytes up, bytes down, duration, extra status text.
  std::string FormatStats();

  void OnClientConResult(const std::string& error);

  // Read-outs for the page and tests.
  uint64_t bytes_up() const { return bytes_up_.load(); }
  uint64_t bytes_down() const { return bytes_down_.load(); }
  bool plain() const { return plain_.load(); }
  bool no_timeout() const { return no_timeout_.load(); }
  bool throttle_on() const { return throttle_on_.load(); }
  std::string extra_status() const;
  uint32_t last_receive_tick() const { return last_recv_.load(); }
  uint32_t last_send_tick() const { return last_send_.load(); }
  IClientCon& link() { return *link_; }

 protected:
  void Run() override;

 private:
  class Env;
  class Sink;
  ClientCon(std::string pairing_key, std::string password, std::string device_id, ClientConOptions options,
            SessionHooks hooks);

  std::string Handshake();
  void ReadLoop();
  bool OnRecord(const RecordHeader& h, const uint8_t* payload, size_t length);
  void HandleRecord(const RecordHeader& h, const uint8_t* payload, size_t length);
  // Pushes a control record on this session's queue; false without one.
  bool QueueControl(TunnelRecordType type, uint32_t arg1 = 0, uint32_t arg2 = 0);
  // The batch's record for one packet, and its write (send_lock_ held).
  bool SendPacketInBatch(const uint8_t* packet, size_t length);
  void FlushPacketBatch();
  bool SendAllOnLink(const uint8_t* data, size_t length);
  void SetExtraStatus(const std::string& text, bool append);
  // Stop, then OnClientDisconnected when this call ended the session.
  void EndSession(const std::string& reason);

  const SessionHooks hooks_;
  const ClientConOptions options_;
  std::unique_ptr<IClientCon> link_;  // set at construction, never replaced
  std::string pairing_key_;
  std::string password_;
  const std::string device_id_;

  std::atomic<bool> plain_{false};
  std::atomic<bool> no_timeout_{false};
  std::atomic<uint64_t> bytes_up_{0};
  std::atomic<uint64_t> bytes_down_{0};
  std::atomic<uint64_t> start_tick_{0};
  std::atomic<int32_t> tafter_{0};  // session_tafter: seconds into the session before throttling starts (0: never)
  std::atomic<int32_t> tsend_{0};   // session_tsend: our sending limit while throttled, bytes per millisecond
  std::atomic<int32_t> trecv_{0};   // session_trecv: the limit asked of the server (a throttle record)
  std::atomic<bool> throttle_on_{false};
  // The send window (queue thread only).
  uint64_t window_start_ = 0;
  int64_t window_count_ = 0;

  mutable std::mutex text_lock_;
  std::string extra_status_;

  // A speed-test request that is waiting for its answer (0: none).
  std::atomic<int32_t> pending_test_n_{0};  // blocks of the speed test awaiting its answer (0: none)
  std::atomic<uint32_t> pending_test_tick_{0};

  std::mutex send_lock_;  // queue_, send_ctx_, sequence_, record_buffer_
  std::shared_ptr<WriteServerQueue> queue_;
  GcmContext send_ctx_;
  uint32_t sequence_ = 0;
  std::vector<uint8_t> record_buffer_;
  // A direct record's (see SendPacket): used only under the queue's direct
  // claim, which one thread holds at a time.
  std::vector<uint8_t> direct_buffer_;
  // The records of the batch under way (send_lock_ held), batch_size_ bytes.
  std::vector<uint8_t> batch_buffer_;
  size_t batch_size_ = 0;

  GcmContext recv_ctx_;  // session thread only

  std::atomic<uint32_t> last_recv_{0};
  std::atomic<uint32_t> last_send_{0};
  std::atomic<uint32_t> prev_check_{0};
};

// The operations on the current session (each does nothing without one).
void SendPacketToServer(const uint8_t* packet, size_t length);
// This thread's SendPacketToServer calls from Begin to End form one batch of
// the session current at Begin (ClientCon::BeginPacketBatch).
void BeginPacketBatchToServer();
void EndPacketBatchToServer();
bool KeepAliveTick();
bool ClientSessionTick();
std::string FormatClientStats();
void ClearSessionAddresses();

// The low 32 bits of the tick count, never 0 (0 means "none yet").
uint32_t SessionTick32();

}  // namespace zr
