// The server session: ServerCon, the thread that opens the server's link,
// waits for one client at a time, authenticates it, reads its records and
// hands its packets to the gateway; WriteClientQueue, the send queue towards
// the connected client; the keep-alive and loss watch (ServerSessionTick),
// the client's traffic limits (AccountServerTraffic) and the end reports.
//
// Ownership and threads (shared_ptr-owned objects):
// - CurrentServer() is the process-wide current server (a Slot), set by
//   StartVpnServer and emptied by StopVpnServer (or by the thread as it
//   ends). Every thread rechecks it after each blocking call.
// - On the LAN the listener sends every new connection the handshake's
//   opening record itself and lets many wait for their answers at once (a
//   short deadline each), so silent peers never hold the session thread; the
//   first whose answer is whole goes through the handshake here.
// - The ServerCon thread runs Init, the accept cycle, the handshake, the
//   record reader and HandleClientPacket. StopVpnServer (any thread) takes
//   the server out of its slot and closes the link's sockets, so blocked
//   calls return and the thread ends on its own.
// - The WriteClientQueue thread performs the sends. It belongs to one
//   client: a queue of an earlier client never writes to a later one (the
//   client generation is checked under write_lock_, which the accept cycle
//   also takes before it waits for the next client). On a link that can
//   send without waiting (the LAN link), a data record that finds the queue
//   idle is sent by the thread that has it (the session reader answering a
//   ping, a relay thread), into the room the link has at once; the rest,
//   and every record behind it, go by the queue's thread, in order. On any
//   other link (the Internet link) every record goes by the queue's thread.
// - "A client is connected" is one atomic flag; whoever clears it (the
//   reader, the queue, the loss watch, a type-16 record, StopVpnServer)
//   reports that end, so every connection end is reported exactly once.
// - Every producer a client can drive stays within the client queue's
//   high-water mark: a speed-test answer is queued as the queue drains (one
//   answer at a time; a request while one is in hand is dropped), and data
//   records beyond twice the mark (the gateway's relays pause at the mark
//   itself) are dropped.
// - A producer that sends many data records at once (the TCP relay filling
//   a client's window) brackets them with BeginBatch / EndBatch: it keeps
//   the session mutex for the batch, so no other record is enciphered in
//   between, and its records reach the queue a chunk at a time instead of
//   one push (and one wake of the queue's thread) each. A batch of less
//   than half a chunk that finds the queue idle is sent by its own thread,
//   as a lone record is.
// Locks, outermost first: (a gateway table lock), lock_ (the recursive
// session mutex: the send context, the record buffer, the batch, the client
// queue pointer), then the queue's own lock. write_lock_ is taken by the
// queue's writer and by the accept cycle with nothing else held, and by a
// direct write perhaps under a gateway table lock; under it only the socket
// field's and the current-server slot's own locks are taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

class LanServerCon;
class ServerCon;
class WriteClientQueue;

Slot<ServerCon>& CurrentServer();
Slot<WriteClientQueue>& CurrentClientQueue();

// Ticks (milliseconds) until which the gateway's relays move no data from
// (FromClientPauseUntil) or to (ToClientPauseUntil) the client.
inline std::atomic<uint64_t> FromClientPauseUntil{0};
inline std::atomic<uint64_t> ToClientPauseUntil{0};

using ServerLinkFactory = std::function<std::unique_ptr<ICon>()>;
// The Internet link registers itself here; without one a WAN server fails
// to start.
void SetWanServerLinkFactory(ServerLinkFactory factory);

struct ServerConOptions {
  uint32_t handshake_timeout_ms = kHandshakeTimeoutMs;
  uint32_t reject_wait_ms = 500;
  // The server announces itself no earlier than this after Init began.
  uint64_t announce_delay_ms = 1000;
  // The server's local network address (network order) instead of GetLocalIp.
  std::optional<uint32_t> local_address;
  // The link to use instead of the one the preferences choose (tests).
  ServerLinkFactory link_factory;
};

inline constexpr uint32_t kServerLossMs = 25000;
inline constexpr uint32_t kServerKeepAliveMs = 4990;
// Largest speed-test request the server answers in full.
inline constexpr int32_t kMaxSpeedTestAnswer = 2048;
// What the client queue joins into one send of the link, and the block a
// batch of data records is gathered in.
inline constexpr size_t kClientQueueChunkBytes = 64u << 10;

class WriteClientQueue : public ISendThread {
 public:
  // `direct`: the link can send without waiting, so a lone record goes out
  // from the thread that has it.
  WriteClientQueue(std::weak_ptr<ServerCon> owner, uint64_t generation, bool direct)
      : owner_(std::move(owner)), generation_(generation) {
    set_coalesce(kClientQueueChunkBytes);  // records queued together go out in one send
    set_direct(direct);
  }

  // Where the holder of the direct claim builds its record (see
  // ISendThread::BeginDirect): one claim at a time, so one buffer.
  std::vector<uint8_t>& direct_record() { return direct_record_; }

 protected:
  int32_t Write(const uint8_t* data, int32_t length) override;
  int32_t TryWrite(const uint8_t* data, int32_t length) override;
  void OnQueueEnded() override;

 private:
  std::weak_ptr<ServerCon> owner_;
  const uint64_t generation_;
  std::vector<uint8_t> direct_record_;
};

class ServerCon : public CThread, public std::enable_shared_from_this<ServerCon> {
 public:
  static std::shared_ptr<ServerCon> Create(bool wan, ServerConOptions options = {},
                                           SessionHooks hooks = GetSessionHooks());
  ~ServerCon() override;

  bool IsCurrent() const;
  int state() const { return state_.load(); }
  bool client_connected() const { return connected_.load(); }
  std::string client_address() const;
  std::string client_name() const;
  std::string details_text() const;
  uint64_t bytes_from_client() const { return bytes_from_.load(); }
  uint64_t bytes_to_client() const { return bytes_to_.load(); }
  bool plain() const { return plain_.load(); }
  bool wan() const { return wan_; }
  bool no_timeout() const { return no_timeout_.load(); }
  uint32_t last_receive_tick() const { return last_recv_.load(); }
  uint32_t last_send_tick() const { return last_send_.load(); }
  // Tick at which the connected client's tunnel came up (0 between clients).
  uint64_t start_tick() const { return start_tick_.load(); }
  // The traffic limits the client asked for (bytes per ms; 0: none).
  int32_t upload_limit() const;
  int32_t download_limit() const;
  // The server's local network address (network order) as its start found it.
  uint32_t local_address() const { return local_address_.load(); }
  ICon& link() { return *link_; }
  std::recursive_mutex& lock() { return lock_; }

  // Reports the end of the current connection to the cloud service.
  void NotifyEndConnect(const std::string& text);
  // Ends the connected client's session once: the report, the page's
  // client state, the address cleared, the client's link closed. False when
  // no client was connected (someone else reported the end).
  bool EndClient(const std::string& report, const std::string& ui_text);
  // False for type 16 (the reader stops).
  bool HandleRecord(const RecordHeader& h, const uint8_t* payload, size_t length);
  // The client queue's write, for the client of `generation`.
  int32_t WriteToClient(uint64_t generation, const uint8_t* data, int32_t length);
  // The client queue's direct write: what the link takes at once (0 when it
  // takes nothing now, or for a client of another generation).
  int32_t TryWriteToClient(uint64_t generation, const uint8_t* data, int32_t length);
  bool SessionTick();
  void AccountTraffic(int direction, uint64_t n);
  // One IPv4 packet for the client as a type-64 record (the gateway's
  // SendPacketToClient). False when nothing was queued; the send context
  // then stays as it was.
  bool QueueDataRecord(const uint8_t* packet, size_t length);
  // A batch of data records from one thread: while the returned handle
  // lives, that thread holds the session mutex, and the records it queues
  // are gathered and pushed onto the client queue together (a push per
  // kClientQueueChunkBytes and one as the handle is dropped, or a direct
  // send of a small batch when the queue is idle), in the order they were
  // enciphered. Batches nest.
  std::shared_ptr<void> BeginBatch();
  // A control record for the client (type 17 from the page controller).
  bool QueueControl(TunnelRecordType type, uint32_t arg1 = 0, uint32_t arg2 = 0);

 protected:
  void Run() override;

 private:
  class Env;
  class Sink;
  ServerCon(bool wan, ServerConOptions options, SessionHooks hooks);

  std::string Authenticate();
  void ReadLoop();
  bool SendAllOnLink(const uint8_t* data, size_t length);
  std::shared_ptr<WriteClientQueue> ClientQueue();
  // Queues the speed answer in hand while the client queue is below its
  // high-water mark; the queue's writer calls it again as the queue drains.
  void QueueSpeedAnswer();
  void StopClientQueue();
  // Pushes the gathered records of a batch (lock_ held); false when the
  // queue refused them.
  bool FlushBatch();
  void EndBatch();
  void SetClient(const std::string& address);

  const SessionHooks hooks_;
  const ServerConOptions options_;
  const bool wan_;
  std::unique_ptr<ICon> link_;   // set at construction, never replaced
  LanServerCon* lan_ = nullptr;  // link_ when it is the LAN listener

  mutable std::mutex text_lock_;  // the three texts
  std::string client_address_;
  std::string client_name_;
  std::string details_;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> generation_{0};
  std::mutex write_lock_;

  std::atomic<int32_t> accept_result_{0};
  std::atomic<uint32_t> last_recv_{0};
  std::atomic<uint32_t> last_send_{0};
  std::atomic<uint64_t> start_tick_{0};
  std::atomic<uint64_t> bytes_from_{0};
  std::atomic<uint64_t> bytes_to_{0};
  std::atomic<int> state_{1};
  std::atomic<bool> plain_{false};
  std::atomic<bool> no_timeout_{false};
  std::atomic<uint32_t> local_address_{0};

  mutable std::mutex traffic_lock_;
  int32_t upload_limit_ = 0;
  uint64_t upload_start_ = 0;
  uint64_t upload_count_ = 0;
  int32_t download_limit_ = 0;
  uint64_t download_start_ = 0;
  uint64_t download_count_ = 0;

  // The speed answer in hand (one per client at a time): records still to
  // queue, the end record included, and the request's count and tick.
  // speed_lock_ is taken with nothing else held but the queue's own lock.
  std::mutex speed_lock_;
  std::atomic<int64_t> speed_left_{0};
  uint32_t speed_n_ = 0;     // under speed_lock_
  uint32_t speed_tick_ = 0;  // under speed_lock_

  std::recursive_mutex lock_;
  std::unique_ptr<GcmContext> send_ctx_;     // under lock_
  std::shared_ptr<WriteClientQueue> queue_;  // under lock_
  std::vector<uint8_t> record_buffer_;       // under lock_
  int batch_depth_ = 0;                      // under lock_
  PacketBuffer batch_;                       // under lock_: records gathered in a batch
  size_t batch_used_ = 0;                    // under lock_: bytes of batch_ written
  GcmContext recv_ctx_;                      // session thread only
};

// Starts a server (LAN when `pref_svr_lan_or_wan` is 1, else WAN). A server
// that is still current is stopped first. Returns it (the caller may drop it).
std::shared_ptr<ServerCon> StartVpnServer();
std::shared_ptr<ServerCon> StartVpnServer(ServerConOptions options, SessionHooks hooks = GetSessionHooks());
// Turns the current server off (does nothing without one); never waits.
// With `only`, only while that object is the current server. True when this
// call took the server out of its slot (so a caller acts on one turn-off
// once, however many threads ask at the same time).
bool StopVpnServer(const std::string& reason, const ServerCon* only = nullptr);
bool ServerSessionTick();
// direction 1: bytes from the client; 0: bytes for the client.
void AccountServerTraffic(int direction, uint64_t n);
// The "|"-joined pair ids of the server's pairing list.
std::string JoinPairedIds();

}  // namespace zr
