// LanServerCon: the server's direct LAN link, a TCP listener on the tunnel
// port (8443) that serves one accepted client at a time, plus the LAN beacon
// echo (ListenerThread) when `feature_auto_lan` is 1.
//
// Sockets: the listener and the current client each sit in a SocketField;
// the beacon socket in a BeaconSocket shared with its thread. The session
// thread calls Init, Accept, Recv, ErrorText and CloseClient; the send-queue
// thread calls Send, and a thread that has a record while the queue is idle
// TrySend (never both at once); StopVpnServer on any thread calls CloseAll, which
// cancels all three sockets: a blocked accept or receive returns, Accept
// then finds the server gone (the current-server test, or the empty listening
// field) and answers -1 with "TCP server gone".
//
// Pending connections: with an opening set (SetOpening), Accept does not hand
// over the first connection it takes. Each accepted connection is sent the
// opening record at once and waits, with up to kMaxPendingConnections
// others, in a table that one poll watches together with the listener; the
// first whose answer (answer_size bytes) is whole becomes the client, and
// TakeOpening gives the session both records. A connection that has not
// answered within first_record_ms, or that closes first, is dropped (Accept
// answers 0 with "Authentication err: read %d", the bytes it had, -1 for
// none); when the table is full the oldest makes room. So silent peers
// never reach the session thread and cannot keep a real client waiting.
// The table belongs to the session thread (Accept, TakeOpening,
// ClosePending); CloseAll wakes the poll, and Accept then closes the table.
//
// Read-ahead: the session asks for a few kilobytes per receive; Recv and
// RecvWithin hand out what one socket receive of up to kLanReadAhead bytes
// brought in before they receive again, so a fast stream costs one system
// call per read-ahead instead of one per ask. The buffer belongs to the
// session thread (the only caller of Recv and RecvWithin) and to one client
// socket: bytes a client left unread never reach the next one, and a closed
// client's reads fail as without the buffer.
//
// Accept failures: an error that a peer can cause (a connection that was
// reset or aborted before it was taken) or a passing lack of resources
// answers 0, so the server keeps listening; an error of the listener itself
// answers -1 and turns the server off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/link/link.h"
#include "engine/link/listener_thread.h"
#include "zr/os/poll.h"
#include "zr/os/socket.h"

namespace zr {

class LanServerCon : public ICon {
 public:
  using Predicate = std::function<bool()>;
  // `server_current`: false once the server that owns this link is off.
  LanServerCon(LanPorts ports, Predicate server_current);
  ~LanServerCon() override;

  std::string Init() override;
  int Accept(std::string* address, std::string* reason) override;
  bool AfterSession(const std::string& text) override {
    (void)text;
    return true;
  }
  int Send(const void* data, size_t length) override;
  int TrySend(const void* data, size_t length) override;
  bool CanSendWithoutWaiting() const override { return true; }
  int Recv(void* buffer, size_t capacity) override;
  std::string ErrorText() override;
  void CloseClient() override;
  void CloseAll() override;
  int RecvWithin(void* buffer, size_t capacity, int timeout_ms) override;

  // The opening record for each accepted connection, the answer's size and
  // the time a connection has to answer (see above).
  using Opener = std::function<std::vector<uint8_t>()>;
  void SetOpening(Opener opener, size_t answer_size, uint32_t first_record_ms);
  struct Opening {
    std::vector<uint8_t> sent;
    std::vector<uint8_t> answer;
  };
  // The records of the client Accept last handed over (empty without an opening).
  Opening TakeOpening();
  // Closes every connection still waiting to answer.
  void ClosePending();
  size_t pending_count() const { return pending_.size(); }

  bool has_listener() const { return !listen_.empty(); }
  bool has_client() const { return !client_.empty(); }
  // The beacon echo's socket (shared with its thread); for tests.
  const std::shared_ptr<BeaconSocket>& beacon() const { return beacon_; }

 private:
  const LanPorts ports_;
  Predicate server_current_;
  os::SocketField listen_;
  os::SocketField client_;
  std::shared_ptr<BeaconSocket> beacon_ = std::make_shared<BeaconSocket>();
  std::atomic<bool> closed_{false};

  struct Pending {
    os::SocketPtr socket;
    std::string address;
    uint64_t deadline = 0;
    Opening opening;
  };
  // Takes a new connection: 1 when it is the client at once (no opening),
  // else it joins the table (kKeepWaiting inside Accept) or Accept's result.
  int TakeNew(os::Socket& listener, std::string* address, std::string* reason);
  // Reads what `p` has sent: 1 when its answer is whole, 0 while it is not,
  // -1 when it closed or failed (`reason` set).
  int ReadPending(Pending& p, std::string* reason);
  // Recv and RecvWithin after the socket test: the read-ahead's bytes, else
  // one receive (with `wait`, after waiting up to timeout_ms for bytes).
  int ReceiveAhead(const os::SocketPtr& s, void* buffer, size_t capacity, bool wait, int timeout_ms);

  Opener opener_;
  size_t answer_size_ = 0;
  uint32_t first_record_ms_ = kHandshakeTimeoutMs;
  std::unique_ptr<os::Poller> poller_ = os::Poller::Create();
  std::deque<Pending> pending_;  // session thread only
  Opening opening_;              // session thread only
  // The read-ahead (session thread only): bytes [ahead_pos_, ahead_end_) of
  // ahead_ came from the socket ahead_of_ refers to.
  std::unique_ptr<uint8_t[]> ahead_;
  size_t ahead_pos_ = 0;
  size_t ahead_end_ = 0;
  std::weak_ptr<os::Socket> ahead_of_;
};

// Bytes one receive of the client socket may bring into the read-ahead.
inline constexpr size_t kLanReadAhead = 64u << 10;

// Connections that may wait for their answer at once.
inline constexpr size_t kMaxPendingConnections = 64;
// The listen backlog.
inline constexpr int kLanListenBacklog = 128;

// True for accept errors that a peer or a passing shortage causes.
bool IsTransientAcceptError(int wsa_error);

}  // namespace zr
