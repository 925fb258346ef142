// The client session: construction, the session thread (link, handshake,
// read loop), record handling, the send path, the timer's loss watch and
// keep-alives, the throttle and speed test, and the stop (see the header for
// threads, ownership and locks).
#include "engine/session/client_con.h"

#include <algorithm>
#include <cstring>

#include "engine/config/deployment.h"
#include "engine/core/format.h"
#include "engine/core/net.h"
#include "engine/core/never_destroyed.h"
#include "engine/core/send_all.h"
#include "engine/core/text.h"
#include "engine/core/timer_thread.h"
#include "engine/link/lan_client_con.h"
#include "engine/proto/record_reader.h"
#include "engine/session/session_prefs.h"
#include "engine/store/prefs.h"
#include "zr/os/clock.h"

namespace zr {

namespace {

// Guards g_wan_factory. The constructor also runs the factory while holding it, so a registered
// factory must not call SetWanClientLinkFactory: the mutex is not recursive and the thread would
// block on itself.
std::mutex g_factory_lock;
ClientLinkFactory g_wan_factory;

// Stands in for the Internet link until one is registered.
class NoWanClientCon : public IClientCon {
 public:
  // A non-empty return is the failure text. With IsConnected() false as well, ReadLoop would not
  // make a single pass over this link.
  std::string Connect() override { return "Unable to connect to VPN server app."; }
  int Send(const void*, size_t) override { return -1; }
  int Recv(void*, size_t) override { return 0; }
  void Close() override {}
  bool IsConnected() override { return false; }
  std::string ErrorText() override { return "WAN0"; }
  int RecvWithin(void*, size_t, int) override { return -1; }
};

constexpr RecordDirection kOut = RecordDirection::kClientToServer;

// A batch's buffer: the queue's chunk and a largest record more, so a
// READ's batch of frames goes out in one write.
constexpr size_t kBatchBytes = ISendThread::kRecordCoalesceBytes + kRecordHeaderSize + kMaxDataPayload;

// The session whose batch this thread holds (its send_lock_ is held).
thread_local const ClientCon* t_batching = nullptr;
// The batch's session (SendPacketToServer then skips the slot).
thread_local std::shared_ptr<ClientCon> t_batch_session;

}  // namespace

// The slot defines which session is live: IsCurrent() compares against it, and Stop() has to win
// its ClearIf() before it tears anything down. NeverDestroyed keeps it usable by threads that
// still run while statics are destroyed.
Slot<ClientCon>& CurrentClient() {
  static NeverDestroyed<Slot<ClientCon>> slot;
  return *slot;
}

Slot<WriteServerQueue>& CurrentServerQueue() {
  static NeverDestroyed<Slot<WriteServerQueue>> slot;
  return *slot;
}

void SetWanClientLinkFactory(ClientLinkFactory factory) {
  std::lock_guard<std::mutex> g(g_factory_lock);
  g_wan_factory = std::move(factory);
}

uint32_t SessionTick32() {
  // Keeps the low 32 bits of the millisecond tick, which wrap after about 49.7 days. Unsigned
  // differences survive the wrap: from 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms. Zero is reserved
  // because SessionTick() reads it as "not started".
  const uint32_t t = static_cast<uint32_t>(os::TickCount64());
  return t == 0 ? 1 : t;
}

void ClearSessionAddresses() {
  SetPrefString(keys::session_detected_server_ip, "");
  SetPrefString(keys::session_final_server_ip, "");
}

// ---- WriteServerQueue ----------------------------------------------------

int32_t WriteServerQueue::Write(const uint8_t* data, int32_t length) {
  // The queue knows its session through a weak reference, so the two do not keep each other alive.
  // A session that is gone or replaced gives 0, the same value as a failed write.
  std::shared_ptr<ClientCon> owner = owner_.lock();
  if (!owner || !owner->IsCurrent()) return 0;
  return owner->SendToServer(data, length);
}

int32_t WriteServerQueue::TryWrite(const uint8_t* data, int32_t length) {
  std::shared_ptr<ClientCon> owner = owner_.lock();
  if (!owner || !owner->IsCurrent()) return 0;
  return owner->TrySendToServer(data, length);
}

// Clears the slot if it still holds this queue, so a late end of an old queue leaves a newer
// session's queue in place.
void WriteServerQueue::OnQueueEnded() { CurrentServerQueue().ClearIf(this); }

// ---- Handshake environment and record sink ---------------------------------

class ClientCon::Env : public ClientHandshakeEnv {
 public:
  explicit Env(ClientCon& s) : s_(s) {}
  void ShowStatus(const std::string& text) override { s_.hooks_.ui->ShowModeStatus(text); }
  std::string UserSidText() override { return s_.hooks_.ui->UserSidText(); }
  bool HasDebugToken(std::string_view token) override { return zr::HasDebugToken(nullptr, token); }
  std::string ConnectLink() override { return s_.link_->Connect(); }
  void CloseLink() override { s_.link_->Close(); }
  // Publishes what the server offered in the session preferences, where code without access to
  // this object can read it.
  void OnAccepted(const ClientHandshakeResult& r) override {
    SetPrefString(keys::session_hardware_id, r.server_device_id);
    SetPrefString(keys::session_offer_ip, r.offer_ip);
    SetPrefString(keys::session_offer_router, r.offer_router);
    SetPrefInt(keys::session_offer_permission, r.offer_permission);
    SetPrefInt(keys::session_cell_remote, r.cell_remote);
  }

 private:
  ClientCon& s_;
};

class ClientCon::Sink : public RecordSink {
 public:
  explicit Sink(ClientCon& s) : s_(s) {}
  bool OnRecord(const RecordHeader& h, const uint8_t* payload, size_t length) override {
    return s_.OnRecord(h, payload, length);
  }

 private:
  ClientCon& s_;
};

// ---- Construction ------------------------------------------------------------

ClientCon::ClientCon(std::string pairing_key, std::string password, std::string device_id, ClientConOptions options,
                     SessionHooks hooks)
    : hooks_(std::move(hooks)),
      options_(std::move(options)),
      pairing_key_(std::move(pairing_key)),
      password_(std::move(password)),
      device_id_(std::move(device_id)) {
  // The session preferences are process-wide, so what an earlier session left there is reset
  // before this one can publish its own values.
  ClearSessionAddresses();
  for (std::string_view key :
       {keys::session_tun_flags, keys::session_peer_flags, keys::session_peer_device_type, keys::session_up_mb,
        keys::session_down_mb, keys::session_tunnel_server_id, keys::session_my_connect_ip}) {
    SetPrefInt(key, 0);
  }
  // The three throttle settings are taken once and zeroed in the preferences. They apply to this
  // session, and the next one runs without a throttle unless they are set again.
  tafter_ = GetPrefInt(keys::session_tafter);
  tsend_ = GetPrefInt(keys::session_tsend);
  trecv_ = GetPrefInt(keys::session_trecv);
  SetPrefInt(keys::session_tafter, 0);
  SetPrefInt(keys::session_tsend, 0);
  SetPrefInt(keys::session_trecv, 0);

  if (options_.link_factory) {
    link_ = options_.link_factory();
  } else if (GetPrefInt(keys::pref_cli_lan_or_wan) != 0) {
    // The address the user typed; nothing else names the LAN server.
    std::string address = GetPrefString(keys::pref_cli_server_ip);
    Trim(address);
    if (!IsIpv4Text(address)) address.clear();
    // The status callback captures the UI by shared pointer and not this session, so it stays
    // valid however long the link keeps it.
    std::shared_ptr<SessionUi> ui = hooks_.ui;
    link_ = std::make_unique<LanClientCon>(address, GetLanPorts().tunnel_port,
                                           [ui](const std::string& t) { ui->ShowModeStatus(t); });
  } else {
    std::lock_guard<std::mutex> g(g_factory_lock);
    if (g_wan_factory) link_ = g_wan_factory();
  }
  if (!link_) link_ = std::make_unique<NoWanClientCon>();
  // Both buffers hold one largest record. record_buffer_ is used under send_lock_; direct_buffer_
  // belongs to the thread that holds the queue's direct claim and stays in use after the lock is
  // left.
  record_buffer_.resize(kRecordHeaderSize + kMaxDataPayload);
  direct_buffer_.resize(record_buffer_.size());
}

std::shared_ptr<ClientCon> ClientCon::Create(std::string pairing_key, std::string password, std::string device_id,
                                             ClientConOptions options, SessionHooks hooks) {
  // The old session has to stop before the new one is built and put in the slot. Its Stop() writes
  // traffic totals that the new constructor resets, and once the slot held the new session, the
  // old one's Stop() would return early without closing its queue and link.
  if (std::shared_ptr<ClientCon> old = CurrentClient().Get()) old->Stop("new session");
  std::shared_ptr<ClientCon> s(new ClientCon(std::move(pairing_key), std::move(password), std::move(device_id),
                                             std::move(options), std::move(hooks)));
  CurrentClient().Set(s);
  return s;
}

std::shared_ptr<ClientCon> ClientCon::StartSession(std::string pairing_key, std::string password, std::string device_id,
                                                   ClientConOptions options, SessionHooks hooks) {
  std::shared_ptr<ClientCon> s =
      Create(std::move(pairing_key), std::move(password), std::move(device_id), std::move(options), std::move(hooks));
  // A return of 0 means no thread was started. Run() will then not do the cleanup, so Stop()
  // empties the slot and closes the link here.
  if (CThread::Start(s) == 0) {
    s->Stop("no thread");
    return nullptr;
  }
  return s;
}

ClientCon::~ClientCon() {
  CurrentClient().ClearIf(this);
  // Stop() or Run() may have closed the link already, so a link's Close() must tolerate repeated
  // calls.
  link_->Close();
  send_ctx_.Free();
  recv_ctx_.Free();
  std::fill(pairing_key_.begin(), pairing_key_.end(), '\0');
  std::fill(password_.begin(), password_.end(), '\0');
}

bool ClientCon::IsCurrent() const { return CurrentClient().Holds(this); }

// ---- The session thread --------------------------------------------------------

void ClientCon::Run() {
  // Blocks until the link is up and the handshake has ended. The test that follows comes before
  // the error is looked at, so a session the user has turned off ends without showing a failure.
  const std::string error = Handshake();
  // The user turned the client off meanwhile, or the session was stopped.
  if (hooks_.ui->ClientState() == 0 || !IsCurrent()) {
    link_->Close();
    CurrentClient().ClearIf(this);
    return;
  }
  if (!error.empty()) {
    link_->Close();
    OnClientConResult(error);
    CurrentClient().ClearIf(this);
    return;
  }
  {
    // Packet threads read queue_ under send_lock_, so it is published under the same lock. The
    // session owns the queue, and the queue gets a weak reference back.
    std::lock_guard<std::mutex> g(send_lock_);
    queue_ = std::make_shared<WriteServerQueue>(weak_from_this(), link_->CanSendWithoutWaiting());
    CurrentServerQueue().Set(queue_);
    if (CThread::Start(queue_) == 0) queue_->Stop();
  }
  // The start tick comes first so that a page that sees the tunnel up also
  // sees its duration running.
  start_tick_ = os::TickCount64();
  // This can itself stop the session. ReadLoop() then leaves at its first test, and the Stop()
  // below returns false, so no disconnect is reported.
  OnClientConResult("");
  ReadLoop();
  // Stop() returns true to the caller that really ended the session. The UI therefore hears of a
  // disconnect from here or from EndSession(), not from both.
  if (Stop("read loop")) hooks_.ui->OnClientDisconnected(GetPrefString(keys::session_connect_err));
  CurrentClient().ClearIf(this);
}

std::string ClientCon::Handshake() {
  Env env(*this);
  ClientByteLink bytes(*link_);
  ClientHandshakeParams params;
  params.pairing_key = pairing_key_;
  params.password = password_;
  params.device_id = device_id_;
  params.recv_timeout_ms = options_.handshake_timeout_ms;
  params.peer_check.marker = PeerCheckMarker(&params.peer_check.error);
  ClientHandshakeResult r = RunClientHandshake(bytes, env, params, &send_ctx_, &recv_ctx_);
  // The parameters hold their own copies of the key and password, so these are overwritten as soon
  // as the handshake returns, on success and on failure.
  std::fill(params.pairing_key.begin(), params.pairing_key.end(), '\0');
  std::fill(params.password.begin(), params.password.end(), '\0');
  if (!r.error.empty()) return r.error;
  plain_ = r.plain;
  no_timeout_ = r.no_timeout;
  // The loss watch and the keep-alives start now: a server that never sends
  // a record is dropped after the loss time-out like one that stops.
  const uint32_t now = SessionTick32();
  last_recv_ = now;
  last_send_ = now;
  prev_check_ = now;
  if (options_.keepalive_timer) {
    // The timer holds a weak reference so that it does not prolong the session's life. Its
    // callback returns false once the session is destroyed or no longer current.
    std::weak_ptr<ClientCon> weak = weak_from_this();
    CThread::Start(std::make_shared<TimerThread>("KeepAliveTimer", [weak] {
      std::shared_ptr<ClientCon> s = weak.lock();
      return s && s->KeepAliveTickOnce();
    }));
  }
  return "";
}

void ClientCon::OnClientConResult(const std::string& error) {
  // The first recorded reason is kept: a read or send error that follows from an earlier failure
  // does not replace its text. The failure branch below shows the stored text for the same reason,
  // and not its own argument.
  SetPrefIfEmpty(keys::session_connect_err, error);
  if (error.empty()) {
    // 3 -> 2 in one step: an off that came after the handshake's own test
    // leaves nothing running.
    if (!hooks_.ui->ExchangeClientState(3, 2)) {
      Stop("app");
      return;
    }
    hooks_.ui->SetClientStatusText("Server connection estbalished, starting VPN...");
    hooks_.adapter->StartAdapter();
  } else {
    hooks_.ui->ShowClientOff(GetPrefString(keys::session_connect_err));
  }
}

void ClientCon::ReadLoop() {
  RecordReader reader(ReaderRole::kClient);
  Sink sink(*this);
  while (IsCurrent() && link_->IsConnected()) {
    const size_t ask = reader.ReceiveSize();
    // Zero means the reader has stopped or failed. A running reader has room left, since an
    // incomplete record is always smaller than the buffer. Recv is thus never asked for 0 bytes,
    // and a 0 from it can be read as the end of the link.
    if (ask == 0) return;
    const int n = link_->Recv(reader.ReceiveBuffer(), ask);
    if (n <= 0) {
      const std::string why = link_->ErrorText();
      // Closing the link in Stop() also makes Recv fail. By then the session is no longer current,
      // and the failure must not be written to a preference that a newer session may already be
      // using.
      if (IsCurrent())
        SetPrefIfEmpty(keys::session_connect_err, FormatString("Connection to server closed (%s).", why.c_str()));
      return;
    }
    const ReadStatus status = reader.Commit(static_cast<size_t>(n), sink);
    if (status == ReadStatus::kStopped) return;
    if (status == ReadStatus::kError) {
      if (IsCurrent()) {
        SetPrefIfEmpty(keys::session_connect_err,
                       FormatString("Connection to server closed (%s).", reader.error().c_str()));
      }
      return;
    }
  }
}

bool ClientCon::OnRecord(const RecordHeader& h, const uint8_t* payload, size_t length) {
  // An end record carries its reason in arg1: 2 gives "turned off", 7 gives "disconnected (7)".
  // Returning false stops the reader, ReadLoop() returns, and Run() does the teardown. Nothing is
  // recorded when the session has already been stopped locally.
  if (h.type == static_cast<uint32_t>(TunnelRecordType::kServerEnd)) {
    if (IsCurrent()) {
      const int32_t reason = static_cast<int32_t>(h.arg1);
      std::string text;
      if (reason == 1) {
        text = "Zorvane server terminated by iOS. Please run in foreground.";
      } else if (reason == 2) {
        text = "Zorvane server turned off.";
      } else {
        text = FormatString("Zorvane server disconnected (%d).", reason);
      }
      SetPrefIfEmpty(keys::session_connect_err, text);
    }
    return false;
  }
  HandleRecord(h, payload, length);
  return true;
}

void ClientCon::HandleRecord(const RecordHeader& h, const uint8_t* payload, size_t length) {
  // Set before the type is looked at, so every record that gets here feeds the loss watch in
  // SessionTick(), including those that are otherwise ignored.
  last_recv_ = SessionTick32();
  switch (static_cast<TunnelRecordType>(h.type)) {
    case TunnelRecordType::kData: {
      // A null context means the payload is taken as plain. A payload that cannot be opened is
      // dropped and the session goes on.
      const uint8_t* clear = OpenDataPayload(plain_ ? nullptr : &recv_ctx_, payload, length);
      if (!clear) return;
      // While the adapter is not ready the packet is dropped, yet its bytes still count as
      // received.
      if (hooks_.adapter->IsReady()) hooks_.adapter->WritePacket(clear, length);
      bytes_down_ += length;
      return;
    }
    case TunnelRecordType::kSpeedEnd: {
      const int32_t n = static_cast<int32_t>(h.arg1);
      // Only the answer to the request that is waiting counts.
      if (pending_test_n_.load() == 0 || n != pending_test_n_.load() || h.arg2 != pending_test_tick_.load()) return;
      // Cleared before the follow-up, because SendSpeedTest() sets it again for the larger
      // request.
      pending_test_n_ = 0;
      const int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(os::TickCount64()) - h.arg2);
      // A test that ends in under a second is repeated with four times the size. For example 128
      // in 400 ms leads to 512, and 512 in 900 ms leads to 2048, which is then reported however
      // fast it was.
      if (elapsed < 1000 && n <= 512) {
        SendSpeedTest(4 * n);
        return;
      }
      const int64_t ms = elapsed < 1 ? 1 : elapsed;
      // Bits per second for n blocks of 1024 bytes. With n = 512 and 2000 ms: 512 * 8000 / 2000 =
      // 2048, times 1024 = 2,097,152. The 64-bit type is needed because the product can exceed 32
      // bits, and elapsed is raised to at least 1 above to avoid dividing by zero.
      const int64_t rate = static_cast<int64_t>(n) * 8000 / ms * 1024;
      SetExtraStatus("(" + FormatBytes(rate) + "bps)", false);
      return;
    }
    default:
      // 29/31 (texts, discarded), 23, 30, 32 and anything else: only the tick.
      return;
  }
}

// ---- Sending ---------------------------------------------------------------------

bool ClientCon::SendAllOnLink(const uint8_t* data, size_t length) { return SendAll(*link_, data, length) == length; }

int32_t ClientCon::SendToServer(const uint8_t* data, int32_t length) {
  // Nothing to send counts as success and returns 1, since 0 tells the caller that the write
  // failed.
  if (length <= 0) return length < 0 ? 0 : 1;
  if (!SendAllOnLink(data, static_cast<size_t>(length))) {
    // The link's error text is fetched before EndSession() closes the link, and stored before the
    // UI is told, because EndSession() passes on the stored text.
    const std::string why = link_->ErrorText();
    SetPrefIfEmpty(keys::session_connect_err, "Client send error. " + why);
    EndSession("write error");
    return 0;
  }
  // The throttle gives each window of about five seconds a budget, with tsend_ in bytes per
  // millisecond. For tsend_ = 10, a count of 50,000 gives 10 and passes, while 60,000 gives 12 and
  // sleeps. Once over budget, each further write in that window costs 50 ms. The sleep follows the
  // write, so it delays the next one.
  if (throttle_on_ && tsend_ > 0) {
    const uint64_t now = os::TickCount64();
    if (window_start_ == 0) {
      window_start_ = now;
      window_count_ = length;
    } else {
      if (now < window_start_ || now - window_start_ <= 5000) {
        window_count_ += length;
      } else {
        window_start_ = now;
        window_count_ = length;
      }
      if (window_count_ / 5000 > tsend_) os::SleepMs(50);
    }
  }
  last_send_ = SessionTick32();
  return length;
}

int32_t ClientCon::TrySendToServer(const uint8_t* data, int32_t length) {
  // Under the throttle nothing is taken here, so the bytes go through SendToServer(), which does
  // the counting.
  if (length <= 0 || throttle_on_) return 0;
  const int n = link_->TrySend(data, static_cast<size_t>(length));
  // A link error looks like "no room" here. SendToServer() is where an error is recorded and the
  // session ended. A positive result may be less than length.
  if (n <= 0) return 0;
  last_send_ = SessionTick32();
  return n;
}

void ClientCon::BeginPacketBatch() {
  // A nested begin on the same thread does nothing. The lock taken next stays held until
  // EndPacketBatch(), which must run on this thread; until then the thread must not call
  // QueueControl(), SendSpeedTest() or Stop(), as they lock send_lock_ too.
  if (t_batching != nullptr) return;
  send_lock_.lock();
  if (batch_buffer_.size() < kBatchBytes) batch_buffer_.resize(kBatchBytes);
  batch_size_ = 0;
  t_batching = this;
}

void ClientCon::FlushPacketBatch() {
  if (batch_size_ == 0) return;
  const size_t size = batch_size_;
  // Reset before the queue is tested, so a batch for an ended queue is discarded and not sent
  // again later.
  batch_size_ = 0;
  if (!queue_ || queue_->ended()) return;
  // An idle queue: this thread sends the batch (the claim holds the queue's
  // thread back; what the link does not take at once is queued first).
  if (queue_->BeginDirect(true)) {
    queue_->EndDirect(batch_buffer_.data(), size);
  } else {
    queue_->Push(batch_buffer_.data(), size);
  }
}

void ClientCon::EndPacketBatch() {
  // Does nothing unless this thread holds this session's batch, so an unmatched end cannot release
  // a lock it does not own. The flush has to come before the unlock because it uses the batch
  // buffer and queue_.
  if (t_batching != this) return;
  FlushPacketBatch();
  t_batching = nullptr;
  send_lock_.unlock();
}

bool ClientCon::SendPacketInBatch(const uint8_t* packet, size_t length) {
  if (!queue_ || queue_->ended() || !IsCurrent()) return false;
  // The buffer has room for the coalescing chunk plus one largest record, so after a flush any
  // permitted record fits at the start. The flush sets batch_size_ to 0, which the write position
  // below relies on.
  if (batch_size_ + kRecordHeaderSize + length > batch_buffer_.size()) FlushPacketBatch();
  const size_t size = WriteDataRecord(kOut, plain_ ? nullptr : &send_ctx_, sequence_, packet, length,
                                      batch_buffer_.data() + batch_size_, batch_buffer_.size() - batch_size_);
  // A record that could not be built leaves sequence_ and batch_size_ as they were, so the next
  // one takes its place and its number. True means the record is in the batch, not that it has
  // been sent.
  if (size == 0) return false;
  ++sequence_;
  bytes_up_ += length;
  batch_size_ += size;
  return true;
}

bool ClientCon::SendPacket(const uint8_t* packet, size_t length) {
  // Inside a batch this thread already owns send_lock_, and locking it again below would block
  // forever.
  if (t_batching == this) return SendPacketInBatch(packet, length);
  std::unique_lock<std::mutex> g(send_lock_);
  if (!queue_ || queue_->ended() || !IsCurrent()) return false;
  // An idle queue: the record is built in a buffer of this call and sent
  // from here once the lock is left (records of other threads queue behind
  // it meanwhile).
  std::shared_ptr<WriteServerQueue> direct = queue_->BeginDirect() ? queue_ : nullptr;
  // A direct record is still being sent after the lock is left, when another thread may already be
  // building in record_buffer_. It therefore needs the separate buffer.
  uint8_t* const out = direct ? direct_buffer_.data() : record_buffer_.data();
  const size_t size =
      WriteDataRecord(kOut, plain_ ? nullptr : &send_ctx_, sequence_, packet, length, out, record_buffer_.size());
  if (size == 0) {
    // The claim must be given up on this path too, since no EndDirect() will follow.
    if (direct) direct->CancelDirect();
    return false;
  }
  // Advanced under the same lock that covers building and queuing, so concurrent callers cannot
  // use one number twice.
  ++sequence_;
  // Counted before it goes: the answer may be back (and the count read)
  // before a direct send returns.
  bytes_up_ += length;
  if (direct) {
    // The lock is left first because a failed SendToServer() goes on to Stop(), which takes
    // send_lock_ itself. The local shared pointer keeps the queue alive even if Stop() takes
    // queue_ away meanwhile.
    g.unlock();
    direct->EndDirect(out, size);
  } else if (!queue_->Push(out, size)) {
    bytes_up_ -= length;
    return false;
  }
  return true;
}

bool ClientCon::QueueControl(TunnelRecordType type, uint32_t arg1, uint32_t arg2) {
  std::vector<uint8_t> record = MakeControlRecord(kOut, type, arg1, arg2);
  std::lock_guard<std::mutex> g(send_lock_);
  // Before the handshake is done and after Stop() there is no queue, and the record is refused.
  if (!queue_ || queue_->ended()) return false;
  return queue_->Push(record.data(), record.size());
}

bool ClientCon::SendSpeedTest(int32_t n) {
  if (!IsCurrent() || n < 1 || n > kMaxSpeedTestBlocks) return false;
  {
    // Tested up front so that a session that cannot send does not show the "Testing" text. The
    // lock is confined to this block because QueueControl() takes it again.
    std::lock_guard<std::mutex> g(send_lock_);
    if (!queue_ || queue_->ended()) return false;
  }
  SetExtraStatus(FormatString("(Testing %dk)", n), false);
  const uint32_t tick = static_cast<uint32_t>(os::TickCount64());
  // Both values are stored before the request is queued, as the session thread may handle the
  // answer before QueueControl() returns. The tick goes first because a non-zero pending_test_n_
  // is what marks a test as waiting.
  pending_test_tick_ = tick;
  pending_test_n_ = n;
  if (!QueueControl(TunnelRecordType::kSpeedRequest, static_cast<uint32_t>(n), tick)) {
    pending_test_n_ = 0;
    return false;
  }
  return true;
}

void ClientCon::SendThrottleRecord() {
  if (tafter_ == 0 || throttle_on_) return;
  const uint64_t start = start_tick_;
  if (start == 0) return;
  const uint64_t now = os::TickCount64();
  // tafter_ is in seconds: 60 means the throttle begins once more than 60,000 ms have passed since
  // the tunnel came up. The product is formed in 64 bits so that large settings do not overflow.
  if (now < start || now - start <= static_cast<uint64_t>(static_cast<int64_t>(tafter_) * 1000)) return;
  throttle_on_ = trecv_ != 0;
  // Zero also means "done", so the record is sent at most once per setting.
  tafter_ = 0;
  QueueControl(TunnelRecordType::kThrottle, 0, static_cast<uint32_t>(trecv_.load()));
  SetExtraStatus(" throttled", true);
}

// ---- Timer -------------------------------------------------------------------------

bool ClientCon::SessionTick() {
  if (!IsCurrent()) return false;
  // Both ticks are read before the clock. In the other order, a record arriving in between could
  // make last_recv_ newer than now, and the unsigned difference would wrap to over four billion ms
  // and look like a lost server.
  const uint32_t recv = last_recv_, sent = last_send_;
  if (recv == 0 || sent == 0) return true;
  const uint32_t now = SessionTick32();
  if (now - recv > kClientLossMs && !no_timeout_) {
    // prev_check_ is the time of the previous tick. A long gap there means that the timer itself
    // was not running, so the silence is put down to system sleep and not to the server.
    const uint32_t prev = prev_check_;
    if (prev != 0 && now - prev > kClientSleepGapMs) {
      SetPrefIfEmpty(keys::session_connect_err, "Connection dropped due to system sleeping.");
    } else {
      SetPrefIfEmpty(keys::session_connect_err, "Server connection lost");
    }
    EndSession("time out");
    return false;
  }
  // last_send_ moves when bytes reach the link, so ordinary traffic makes keep-alives unnecessary.
  if (now - sent > kClientKeepAliveMs) QueueControl(TunnelRecordType::kKeepAlive);
  prev_check_ = now;
  return true;
}

bool ClientCon::KeepAliveTickOnce() {
  if (!IsCurrent() || !SessionTick()) return false;
  SendThrottleRecord();
  return true;
}

// ---- Texts and stop ------------------------------------------------------------------

void ClientCon::SetExtraStatus(const std::string& text, bool append) {
  // The text is changed from the session thread and the timer and read by FormatStats(), hence its
  // own lock, separate from the send path.
  std::lock_guard<std::mutex> g(text_lock_);
  if (append) {
    extra_status_ += text;
  } else {
    extra_status_ = text;
  }
}

std::string ClientCon::extra_status() const {
  std::lock_guard<std::mutex> g(text_lock_);
  return extra_status_;
}

std::string ClientCon::FormatStats() {
  const uint64_t start = start_tick_;
  const uint64_t now = os::TickCount64();
  // The duration stays 0 until Run() has set the start tick.
  const int64_t seconds = start == 0 || now < start ? 0 : static_cast<int64_t>((now - start) / 1000);
  return FormatBytes(static_cast<int64_t>(bytes_up_.load())) + "|" +
         FormatBytes(static_cast<int64_t>(bytes_down_.load())) + "|" + FormatDuration(seconds) + "|" + extra_status();
}

void ClientCon::EndSession(const std::string& reason) {
  if (Stop(reason)) hooks_.ui->OnClientDisconnected(GetPrefString(keys::session_connect_err));
}

bool ClientCon::Stop(const std::string& reason) {
  (void)reason;
  // Keeps this object alive for the rest of the call whoever held it.
  std::shared_ptr<ClientCon> keep = CurrentClient().Get();
  // The gate of the whole teardown: a session that is not in the slot returns false here and
  // nothing below runs twice. From this point IsCurrent() is false, which makes the read loop, the
  // timer and the senders give up.
  if (!CurrentClient().ClearIf(this)) return false;
  // Totals are stored in whole units of 1,000,000 bytes, rounded down: 2,500,000 becomes 2.
  SetPrefInt(keys::session_up_mb, static_cast<int32_t>(bytes_up_.load() / 1000000));
  SetPrefInt(keys::session_down_mb, static_cast<int32_t>(bytes_down_.load() / 1000000));
  ClearSessionAddresses();
  std::shared_ptr<WriteServerQueue> queue;
  {
    std::lock_guard<std::mutex> g(send_lock_);
    // Taken out under the lock so that later senders find no queue, then stopped outside it so
    // that they are not held up meanwhile.
    queue = std::move(queue_);
  }
  if (queue) {
    queue->Stop();
    CurrentServerQueue().ClearIf(queue.get());
  }
  link_->Close();
  return true;
}

// ---- Operations on the current session -----------------------------------------------

void SendPacketToServer(const uint8_t* packet, size_t length) {
  // Inside a batch the packet goes to the session the batch was opened on, even if another has
  // become current; that session then refuses it. Without any session the packet is dropped
  // silently.
  if (t_batch_session) {
    t_batch_session->SendPacket(packet, length);
  } else if (std::shared_ptr<ClientCon> s = CurrentClient().Get()) {
    s->SendPacket(packet, length);
  }
}

void BeginPacketBatchToServer() {
  if (t_batch_session) return;
  // The strong reference keeps the session, and with it the locked send_lock_, alive until the
  // batch ends.
  t_batch_session = CurrentClient().Get();
  if (t_batch_session) t_batch_session->BeginPacketBatch();
}

void EndPacketBatchToServer() {
  // Moving the reference out ends the thread's batch state first. The local copy lasts past the
  // unlock, so the session cannot be destroyed while its mutex is held.
  std::shared_ptr<ClientCon> s = std::move(t_batch_session);
  if (s) s->EndPacketBatch();
}

bool KeepAliveTick() {
  std::shared_ptr<ClientCon> s = CurrentClient().Get();
  return s && s->KeepAliveTickOnce();
}

bool ClientSessionTick() {
  std::shared_ptr<ClientCon> s = CurrentClient().Get();
  // Runs the loss watch and keep-alive without the throttle step that KeepAliveTick() adds.
  return s && s->SessionTick();
}

std::string FormatClientStats() {
  std::shared_ptr<ClientCon> s = CurrentClient().Get();
  return s ? s->FormatStats() : std::string();
}

}  // namespace zr
