// The server session: start and stop, the accept cycle, the handshake's
// environment, the record reader and handler, the client queue's write, the
// loss watch, the traffic limits and the end report (see the header for
// threads, ownership and locks).
#include "engine/session/server_con.h"

#include <algorithm>

#include "engine/config/deployment.h"
#include "engine/core/format.h"
#include "engine/core/net.h"
#include "engine/core/never_destroyed.h"
#include "engine/core/send_all.h"
#include "engine/core/text.h"
#include "engine/crypto/base64.h"
#include "engine/link/lan_server_con.h"
#include "engine/proto/handshake_records.h"
#include "engine/proto/record_reader.h"
#include "engine/session/session_prefs.h"
#include "engine/store/pair_list.h"
#include "engine/store/prefs.h"
#include "zr/os/clock.h"

namespace zr {

namespace {

// Guards g_wan_factory. The constructor also holds it while the factory runs, so a factory must
// not call SetWanServerLinkFactory.
std::mutex g_factory_lock;
ServerLinkFactory g_wan_factory;

constexpr RecordDirection kOut = RecordDirection::kServerToClient;

// The link of last resort, which keeps link_ from ever being null. Its Init returns an error text,
// so Run reports that and ends before it reaches Accept.
class NoWanServerCon : public ICon {
 public:
  std::string Init() override { return "Cloud server connection failed. VPN turned off."; }
  int Accept(std::string* address, std::string* reason) override {
    address->clear();
    *reason = "Cloud server connection failed. VPN turned off.";
    return kAcceptStop;
  }
  bool AfterSession(const std::string&) override { return false; }
  int Send(const void*, size_t) override { return -1; }
  int Recv(void*, size_t) override { return -1; }
  std::string ErrorText() override { return "WAN0"; }
  void CloseClient() override {}
  void CloseAll() override {}
  int RecvWithin(void*, size_t, int) override { return -1; }
};

// Zero is kept for "tunnel not started", which SessionTick tests for. The value wraps after about
// 49.7 days, but unsigned differences survive that: a tick of 0xFFFFFFFB and a later one of 5 are
// 10 ms apart.
uint32_t Tick32() {
  const uint32_t t = static_cast<uint32_t>(os::TickCount64());
  return t == 0 ? 1 : t;
}

PairedClient ToPaired(const PairEntry& e, size_t index) {
  PairedClient c;
  c.index = index;
  c.id = e.id;
  c.key = e.key;
  c.name = e.name;
  c.hw_id = e.hw_id;
  return c;
}

// An empty preference name is taken as "not loaded yet". Test and load share one hold of the
// list's lock, so two threads cannot both load it.
void EnsureServerListLoaded() {
  PairList& list = ServerPairList();
  std::lock_guard<PairList> g(list);
  if (list.pref_name().empty()) list.Load(keys::pref_svr_paired_clients);
}

}  // namespace

Slot<ServerCon>& CurrentServer() {
  static NeverDestroyed<Slot<ServerCon>> slot;
  return *slot;
}

Slot<WriteClientQueue>& CurrentClientQueue() {
  static NeverDestroyed<Slot<WriteClientQueue>> slot;
  return *slot;
}

void SetWanServerLinkFactory(ServerLinkFactory factory) {
  std::lock_guard<std::mutex> g(g_factory_lock);
  g_wan_factory = std::move(factory);
}

// Ids 3 and 7 give "3|7"; an empty list gives an empty string.
std::string JoinPairedIds() {
  EnsureServerListLoaded();
  std::string out;
  for (const PairEntry& e : ServerPairList().Entries()) {
    if (!out.empty()) out += "|";
    out += std::to_string(e.id);
  }
  return out;
}

// ---- WriteClientQueue ------------------------------------------------------------

int32_t WriteClientQueue::Write(const uint8_t* data, int32_t length) {
  // The queue holds its session weakly. The locked pointer keeps the session alive for the length
  // of this write, and a session that is gone makes the write fail with 0.
  std::shared_ptr<ServerCon> owner = owner_.lock();
  if (!owner) return 0;
  // generation_ is the number the queue was given when Run made it. Passing it along lets the
  // session refuse a queue that belongs to an earlier client.
  return owner->WriteToClient(generation_, data, length);
}

int32_t WriteClientQueue::TryWrite(const uint8_t* data, int32_t length) {
  std::shared_ptr<ServerCon> owner = owner_.lock();
  if (!owner) return 0;
  return owner->TryWriteToClient(generation_, data, length);
}

// ClearIf leaves the slot alone when a later client's queue already sits in it.
void WriteClientQueue::OnQueueEnded() { CurrentClientQueue().ClearIf(this); }

// ---- Handshake environment and record sink -----------------------------------------

class ServerCon::Env : public ServerHandshakeEnv {
 public:
  explicit Env(ServerCon& s) : s_(s) {}
  // Read when the handshake asks for it, so a changed password applies from the next client on
  // without a restart.
  std::string ServerPassword() override { return GetPrefString(keys::pref_svr_password); }
  std::optional<PairedClient> SelectedClient() override {
    PairList& list = ServerPairList();
    // Selected returns a pointer to an entry, so the lock is held until ToPaired has copied it.
    std::lock_guard<PairList> g(list);
    if (const PairEntry* e = list.Selected()) return ToPaired(*e, 0);
    return std::nullopt;
  }
  std::vector<PairedClient> PairedClients() override {
    std::vector<PairedClient> out;
    size_t i = 0;
    for (const PairEntry& e : ServerPairList().Entries()) out.push_back(ToPaired(e, i++));
    return out;
  }
  void SelectClient(const PairedClient& c) override { ServerPairList().Select(c.id); }
  void AskConfirmClient(const std::string& text) override { s_.hooks_.ui->AskConfirmClient(text); }
  void SaveClientDevice(const PairedClient& c, const std::string& device_id) override {
    PairList& list = ServerPairList();
    std::lock_guard<PairList> g(list);
    // An id that is no longer in the list is ignored, and the list is saved only when the device
    // id really differs.
    if (PairEntry* e = list.Find(c.id)) {
      if (e->hw_id != device_id) {
        e->hw_id = device_id;
        list.Save();
      }
    }
  }
  void ShowPairedClientCount() override { s_.hooks_.ui->ShowPairedClientCount(); }
  int PermissionCode() override { return s_.hooks_.gateway->PermissionCode(); }
  int32_t TunFlags() override { return GetPrefInt(keys::session_tun_flags); }
  uint32_t ServerLocalAddress() override { return s_.local_address_; }
  std::string ServerDeviceId() override { return s_.hooks_.device_id; }
  void OnAccepted(const ServerHandshakeResult& r) override {
    {
      std::lock_guard<std::mutex> g(s_.text_lock_);
      s_.client_name_ = r.client.name;
    }
    SetPrefInt(keys::session_cell_remote, r.cell_remote);
  }

 private:
  ServerCon& s_;
};

class ServerCon::Sink : public RecordSink {
 public:
  explicit Sink(ServerCon& s) : s_(s) {}
  // HandleRecord's result goes back to the reader: true to carry on, false once the client has
  // turned itself off.
  bool OnRecord(const RecordHeader& h, const uint8_t* payload, size_t length) override {
    return s_.HandleRecord(h, payload, length);
  }

 private:
  ServerCon& s_;
};

// ---- Construction, start and stop ------------------------------------------------------

ServerCon::ServerCon(bool wan, ServerConOptions options, SessionHooks hooks)
    : hooks_(std::move(hooks)), options_(std::move(options)), wan_(wan) {
  // A factory in the options wins over the LAN and WAN choice. lan_ is set only in the LAN branch,
  // so its being null is how Authenticate knows that there is no early opening to take and no
  // pending clients to close.
  if (options_.link_factory) {
    link_ = options_.link_factory();
  } else if (!wan_) {
    // Compares pointers only, so the beacon thread may ask after this object is gone.
    const ServerCon* self = this;
    auto lan = std::make_unique<LanServerCon>(GetLanPorts(), [self] { return CurrentServer().Holds(self); });
    // The password preference is read each time an opening is made, not once here. A client gets
    // the shorter of the two time limits for its first record.
    lan->SetOpening([] { return MakeServerOpening(!GetPrefString(keys::pref_svr_password).empty()); },
                    kHandshakeRecordSize, std::min(options_.handshake_timeout_ms, kFirstRecordTimeoutMs));
    lan_ = lan.get();
    link_ = std::move(lan);
  } else {
    std::lock_guard<std::mutex> g(g_factory_lock);
    if (g_wan_factory) link_ = g_wan_factory();
  }
  if (!link_) link_ = std::make_unique<NoWanServerCon>();
  // Room for the largest record: the header and a full data payload. QueueDataRecord also takes
  // this size as the minimum for a direct buffer.
  record_buffer_.resize(kRecordHeaderSize + kMaxDataPayload);
}

std::shared_ptr<ServerCon> ServerCon::Create(bool wan, ServerConOptions options, SessionHooks hooks) {
  return std::shared_ptr<ServerCon>(new ServerCon(wan, std::move(options), std::move(hooks)));
}

ServerCon::~ServerCon() {
  CurrentServer().ClearIf(this);
  link_->CloseAll();
  recv_ctx_.Free();
  // send_ctx_ is first set by a successful handshake, so it may still be null here.
  if (send_ctx_) send_ctx_->Free();
  batch_.Release();
}

bool ServerCon::IsCurrent() const { return CurrentServer().Holds(this); }

std::shared_ptr<ServerCon> StartVpnServer() { return StartVpnServer(ServerConOptions{}); }

std::shared_ptr<ServerCon> StartVpnServer(ServerConOptions options, SessionHooks hooks) {
  // One server at a time: the one still running is turned off first.
  StopVpnServer("server restart");
  // Only the value 1 selects the LAN link; any other value means WAN.
  const bool wan = GetPrefInt(keys::pref_svr_lan_or_wan) != 1;
  hooks.ui->SetServerStatusText("Preparing server connection...", false);
  std::shared_ptr<ServerCon> s = ServerCon::Create(wan, std::move(options), std::move(hooks));
  // The slot must be set before the thread starts: Run tests IsCurrent right after Init and would
  // leave at once.
  CurrentServer().Set(s);
  if (CThread::Start(s) == 0) {
    StopVpnServer("no thread");
    return nullptr;
  }
  return s;
}

// A non-null `only` limits the stop to that server, so a caller holding an old pointer cannot stop
// its successor. Returns true only for the call that emptied the slot.
bool StopVpnServer(const std::string& reason, const ServerCon* only) {
  std::shared_ptr<ServerCon> s = CurrentServer().Get();
  if (!s || (only && s.get() != only)) return false;
  // Of several threads stopping the same server, one wins the slot.
  if (!CurrentServer().ClearIf(s.get())) return false;
  if (s->client_connected() && s->EndClient(reason, "")) {
    // EndClient reported it; the page turns the whole server off itself.
  }
  // The slot is already empty, so a session thread that comes out of Accept or Recv sees IsCurrent
  // fail and leaves its loop.
  s->link().CloseAll();
  return true;
}

// ---- Client state ---------------------------------------------------------------------

std::string ServerCon::client_address() const {
  std::lock_guard<std::mutex> g(text_lock_);
  return client_address_;
}

int32_t ServerCon::upload_limit() const {
  std::lock_guard<std::mutex> g(traffic_lock_);
  return upload_limit_;
}

int32_t ServerCon::download_limit() const {
  std::lock_guard<std::mutex> g(traffic_lock_);
  return download_limit_;
}

std::string ServerCon::client_name() const {
  std::lock_guard<std::mutex> g(text_lock_);
  return client_name_;
}

std::string ServerCon::details_text() const {
  std::lock_guard<std::mutex> g(text_lock_);
  return details_;
}

void ServerCon::SetClient(const std::string& address) {
  std::lock_guard<std::mutex> g(text_lock_);
  client_address_ = address;
}

// The exchange lets one of several ending threads through; the rest get false and report nothing.
// Clearing connected_ also makes ReadLoop and both link writes refuse further work. `report` goes
// to the cloud and `ui_text` to the page; an empty `ui_text` leaves telling the page to the
// caller.
bool ServerCon::EndClient(const std::string& report, const std::string& ui_text) {
  if (!connected_.exchange(false)) return false;
  NotifyEndConnect(report);
  if (!ui_text.empty()) hooks_.ui->OnServerClientState(false, ui_text);
  SetClient("");
  link_->CloseClient();
  return true;
}

// Needs the connection id from Accept and the selected pairing, both of which Run resets for the
// next client, so it has to run before that cycle begins. The sequence number is drawn after both
// tests, so a skipped report uses none up. Sequence 8, pairing 3 and connection 12 give
// "seq=8&pairId=3&conId=12&msg=" and the encoded text.
void ServerCon::NotifyEndConnect(const std::string& text) {
  const int32_t con_id = accept_result_;
  if (con_id == 0) return;
  const std::optional<int32_t> pair_id = ServerPairList().selected_id();
  if (!pair_id) return;
  const int32_t seq = NextPrefSequence(keys::pref_svr_url_seq);
  hooks_.cloud->ReportEndConnect(
      FormatString("seq=%d&pairId=%d&conId=%d&msg=%s", seq, *pair_id, con_id, EncodeModifiedBase64Text(text).c_str()));
}

// ---- The session thread ------------------------------------------------------------------

void ServerCon::Run() {
  // state_ is 1 while starting, 2 while waiting for or authenticating a client, and 3 once a
  // tunnel is up.
  state_ = 1;
  const uint64_t t0 = os::TickCount64();
  const std::string init_error = link_->Init();
  // The server was stopped during Init. Whoever stopped it has taken the slot, so nothing is
  // announced here.
  if (!IsCurrent()) {
    link_->CloseAll();
    return;
  }
  // Holds back the result of Init until announce_delay_ms have passed since the start: with a
  // delay of 1000 ms and an Init of 300 ms it sleeps 700. The clock is read again after each sleep
  // in case one ends early, and a clock behind t0 ends the wait before the subtraction could
  // underflow.
  for (;;) {
    const uint64_t now = os::TickCount64();
    if (now < t0 || now - t0 >= options_.announce_delay_ms) break;
    os::SleepMs(options_.announce_delay_ms - (now - t0));
  }
  if (!init_error.empty()) {
    hooks_.ui->OnServerSessionState(init_error);
    CurrentServer().ClearIf(this);
    link_->CloseAll();
    return;
  }
  local_address_ = options_.local_address ? *options_.local_address : GetLocalIp();
  EnsureServerListLoaded();
  hooks_.ui->WriteServerLog("VPN server started: [" + JoinPairedIds() + "]");
  hooks_.ui->OnServerSessionState("");

  while (IsCurrent()) {
    {
      // From here no queue of an earlier client writes any more.
      std::lock_guard<std::mutex> g(write_lock_);
      // WriteToClient holds write_lock_ for its whole send, so this step waits for a write in
      // progress. After it, a queue made with generation 4 no longer matches 5 and its writes
      // return 0.
      ++generation_;
    }
    state_ = 2;
    accept_result_ = 0;
    connected_ = false;
    {
      std::lock_guard<std::mutex> g(text_lock_);
      client_address_.clear();
      client_name_.clear();
      details_.clear();
    }
    bytes_from_ = 0;
    bytes_to_ = 0;
    start_tick_ = 0;
    last_recv_ = 0;
    last_send_ = 0;
    plain_ = false;
    no_timeout_ = false;
    {
      std::lock_guard<std::mutex> g(speed_lock_);
      speed_left_ = 0;
    }
    {
      std::lock_guard<std::mutex> g(traffic_lock_);
      upload_limit_ = download_limit_ = 0;
      upload_start_ = download_start_ = 0;
      upload_count_ = download_count_ = 0;
    }
    // With no selection NotifyEndConnect sends nothing, so a client that fails before the
    // handshake selects a pairing is not reported under the previous client's id.
    ServerPairList().ClearSelection();
    SetPrefInt(keys::session_tun_flags, 0);
    SetPrefInt(keys::session_peer_flags, 0);
    SetPrefInt(keys::session_peer_device_type, 0);

    std::string address, reason;
    // A negative result turns the server off, 0 means no client this time and lets AfterSession
    // decide whether to try again, and a positive result is the connection id that the end report
    // uses.
    const int result = link_->Accept(&address, &reason);
    accept_result_ = result;
    if (!IsCurrent()) break;
    if (result < 0) {
      hooks_.ui->TurnOffServerUi(reason);
      break;
    }
    if (result == 0) {
      if (link_->AfterSession(reason)) {
        hooks_.ui->OnServerClientState(false, reason);
        continue;
      }
      hooks_.ui->TurnOffServerUi(reason);
      break;
    }
    SetClient(address);
    // Set before the handshake, so that a StopVpnServer during it finds a client to end and
    // report.
    connected_ = true;
    hooks_.ui->SetServerStatusText("Authenticating client...", true);
    const std::string rejected = Authenticate();
    if (!IsCurrent()) break;
    if (!rejected.empty()) {
      // The page text stays empty because the page is told below, once AfterSession has said
      // whether the server goes on.
      EndClient(rejected, "");
      link_->CloseClient();
      if (link_->AfterSession(rejected)) {
        hooks_.ui->OnServerClientState(false, rejected);
        continue;
      }
      hooks_.ui->TurnOffServerUi(rejected);
      break;
    }
    // Zeroed at the top of the cycle, so a value here dates from this client. A flag value of 7
    // gives "relayed-07 "; 0 leaves the details empty.
    const int32_t tun_flags = GetPrefInt(keys::session_tun_flags);
    {
      std::lock_guard<std::mutex> g(text_lock_);
      if (tun_flags == kTunFlagsSameLan) {
        details_ = "local-subnet ";
      } else if (tun_flags != 0) {
        details_ = FormatString("relayed-%02d ", tun_flags);
      }
    }
    hooks_.ui->OnServerClientState(true, client_name());
    start_tick_ = os::TickCount64();
    // The loss watch and keep-alives start with the tunnel.
    const uint32_t now = Tick32();
    // Nonzero ticks arm SessionTick. Both start from the same moment, so time spent in the
    // handshake does not count towards the loss limit.
    last_recv_ = now;
    last_send_ = now;
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      // The queue carries the generation of this cycle and goes in under lock_, which
      // QueueDataRecord and ClientQueue take before they look at it.
      queue_ = std::make_shared<WriteClientQueue>(weak_from_this(), generation_.load(), link_->CanSendWithoutWaiting());
      CurrentClientQueue().Set(queue_);
      // Without a thread the queue is stopped, but the session still goes on to read from the
      // client.
      if (CThread::Start(queue_) == 0) queue_->Stop();
    }
    state_ = 3;
    // The gateway's answers go to this client from here on.
    hooks_.gateway->OnClientUp();
    ReadLoop();

    const uint64_t start = start_tick_;
    const uint64_t end = os::TickCount64();
    // Up and down are seen from the client: "up" is what it sent. The two are not counted alike:
    // bytes_from_ adds up data payloads, while bytes_to_ adds up everything written to the link,
    // headers and control records included.
    hooks_.ui->WriteServerLog(
        FormatString("Runtime:%s, up:%s, down:%s",
                     FormatDuration(end > start ? static_cast<int64_t>((end - start) / 1000) : 0).c_str(),
                     FormatBytes(static_cast<int64_t>(bytes_from_.load())).c_str(),
                     FormatBytes(static_cast<int64_t>(bytes_to_.load())).c_str()));
    hooks_.ui->WriteServerLog(std::string(44, '='));
    // The queue goes before the gateway is reset, so packets the gateway still hands over are
    // refused by QueueDataRecord.
    StopClientQueue();
    hooks_.gateway->ResetGateway();
    if (!IsCurrent()) break;
    if (!link_->AfterSession("")) {
      hooks_.ui->TurnOffServerUi("Cloud server connection failed. VPN turned off.");
      break;
    }
  }
  // Covers the exits that skipped the stop inside the loop; when the queue is already gone this
  // does nothing.
  StopClientQueue();
  // Every way out closes the link; a server that ended by itself leaves the slot.
  CurrentServer().ClearIf(this);
  link_->CloseAll();
}

// Runs the handshake on the session thread and returns an empty string on success, else the text
// of the rejection. The send context is built locally and moved into send_ctx_ only on success.
// Run creates the queue after this returns, so no data record can go out under the previous
// client's key.
std::string ServerCon::Authenticate() {
  Env env(*this);
  ServerByteLink bytes(*link_);
  ServerHandshakeParams params;
  params.recv_timeout_ms = options_.handshake_timeout_ms;
  params.reject_wait_ms = options_.reject_wait_ms;
  params.peer_check.marker = PeerCheckMarker(&params.peer_check.error);
  LanServerCon::Opening opening;
  if (lan_) opening = lan_->TakeOpening();
  // The early opening is used only when both halves are complete records. params points into
  // `opening`, which therefore has to live until RunServerHandshake returns.
  if (opening.sent.size() == kHandshakeRecordSize && opening.answer.size() == kHandshakeRecordSize) {
    params.sent_opening = opening.sent.data();
    params.answer = opening.answer.data();
  }
  auto send = std::make_unique<GcmContext>();
  // Drops the key state left by the previous client before the handshake fills the context again.
  recv_ctx_.Free();
  ServerHandshakeResult r = RunServerHandshake(bytes, env, params, send.get(), &recv_ctx_);
  if (!r.error.empty()) {
    hooks_.ui->WriteServerLog(r.error);
    return r.error;
  }
  // The client is in: the others still waiting to answer go.
  if (lan_) lan_->ClosePending();
  plain_ = r.plain;
  no_timeout_ = r.no_timeout;
  if (r.plain) {
    hooks_.ui->WriteServerLog("Client " + r.client.name + " asked for a plain tunnel: its data travels unenciphered.");
  }
  std::lock_guard<std::recursive_mutex> g(lock_);
  send_ctx_ = std::move(send);
  return "";
}

void ServerCon::ReadLoop() {
  RecordReader reader(ReaderRole::kServer);
  Sink sink(*this);
  while (IsCurrent() && connected_) {
    const size_t ask = reader.ReceiveSize();
    if (ask == 0) break;
    const int n = link_->Recv(reader.ReceiveBuffer(), ask);
    std::string why;
    if (n == 0) {
      // An orderly close carries no socket error: the last one is stale.
      why = "Client disconnected";
    } else if (n < 0) {
      why = link_->ErrorText();
    } else {
      const ReadStatus status = reader.Commit(static_cast<size_t>(n), sink);
      // A stopped reader needs no EndClient here: the client-off handler has already ended and
      // reported the client.
      if (status == ReadStatus::kRunning) continue;
      if (status == ReadStatus::kStopped) break;
      why = reader.error();
    }
    const std::string text = "Connection closed: " + why;
    // The cloud report carries the cause, the page only the client's name. When a stop got in
    // first, EndClient returns false and this text goes nowhere.
    EndClient(text, "Connection closed: " + client_name());
    break;
  }
  link_->CloseClient();
}

bool ServerCon::HandleRecord(const RecordHeader& h, const uint8_t* payload, size_t length) {
  // Records of every type push back the loss watch, unknown ones included.
  last_recv_ = Tick32();
  switch (static_cast<TunnelRecordType>(h.type)) {
    case TunnelRecordType::kData: {
      // A null context means a plain tunnel. A payload that cannot be opened is dropped without
      // being counted, and the session goes on.
      const uint8_t* clear = OpenDataPayload(plain_ ? nullptr : &recv_ctx_, payload, length);
      if (!clear) return true;
      hooks_.gateway->HandleClientPacket(clear, length);
      bytes_from_ += length;
      return true;
    }
    case TunnelRecordType::kClientOff:
      EndClient("Client turn off", "Connection closed by " + client_name());
      return false;
    case TunnelRecordType::kSpeedRequest: {
      if (!ClientQueue()) return true;
      {
        std::lock_guard<std::mutex> g(speed_lock_);
        // One answer at a time: a request while one is in hand is dropped.
        if (speed_left_.load() > 0) return true;
        // A request is bounded: the answer costs n records of 1,056 bytes.
        const int64_t n = std::clamp<int64_t>(static_cast<int32_t>(h.arg1), 1, kMaxSpeedTestAnswer);
        // The count was read as a signed number before clamping: a request of 0xFFFFFFFF is -1 and
        // becomes 1, as does 0.
        speed_n_ = static_cast<uint32_t>(n);
        // Kept unchanged and returned in the last record of the answer.
        speed_tick_ = h.arg2;
        speed_left_ = n;
      }
      // Called after speed_lock_ is released, because QueueSpeedAnswer takes that mutex itself.
      QueueSpeedAnswer();
      return true;
    }
    case TunnelRecordType::kThrottle: {
      // Both limits are bytes per millisecond for AccountTraffic, and 0 switches a direction's
      // limit off.
      std::lock_guard<std::mutex> g(traffic_lock_);
      upload_limit_ = static_cast<int32_t>(h.arg1);
      download_limit_ = static_cast<int32_t>(h.arg2);
      return true;
    }
    default:
      return true;
  }
}

// ---- Sending ------------------------------------------------------------------------------

std::shared_ptr<WriteClientQueue> ServerCon::ClientQueue() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!queue_ || queue_->ended()) return nullptr;
  return queue_;
}

// The queue is moved out under lock_ and stopped outside it. From the move on senders find no
// queue, and a second call returns early.
void ServerCon::StopClientQueue() {
  std::shared_ptr<WriteClientQueue> q;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    q = std::move(queue_);
  }
  if (!q) return;
  q->Stop();
  CurrentClientQueue().ClearIf(q.get());
}

// Pushes records until the queue reaches its high-water mark and leaves the remainder in
// speed_left_; WriteToClient calls again after each successful send. A request for 3 gives two
// fillers and then an end record with arg1 = 3. speed_lock_ spans the loop, so two threads cannot
// both send the last record.
void ServerCon::QueueSpeedAnswer() {
  std::shared_ptr<WriteClientQueue> q = ClientQueue();
  if (!q) return;
  std::lock_guard<std::mutex> g(speed_lock_);
  std::vector<uint8_t> buffer(kRecordHeaderSize + kSpeedPayloadSize, 0);
  while (speed_left_.load() > 0 && !q->IsAboveHighWater()) {
    RecordHeader out;
    out.type = static_cast<uint32_t>(TunnelRecordType::kSpeedFiller);
    out.length = static_cast<int32_t>(kSpeedPayloadSize);
    if (speed_left_.load() == 1) {
      out.type = static_cast<uint32_t>(TunnelRecordType::kSpeedEnd);
      out.arg1 = speed_n_;
      out.arg2 = speed_tick_;
    }
    WriteRecordHeader(kOut, out, buffer.data());
    if (!q->Push(buffer.data(), buffer.size())) {
      // Gives up the whole answer. A count left above 0 would make HandleRecord drop later
      // requests as "one in hand".
      speed_left_ = 0;
      return;
    }
    --speed_left_;
  }
}

// A partial send counts as a failure.
bool ServerCon::SendAllOnLink(const uint8_t* data, size_t length) { return SendAll(*link_, data, length) == length; }

// The queue's blocking write. It holds write_lock_ for the whole send, which keeps records whole
// on the link and lets Run shut out old queues by raising generation_.
int32_t ServerCon::WriteToClient(uint64_t generation, const uint8_t* data, int32_t length) {
  std::unique_lock<std::mutex> g(write_lock_);
  if (generation != generation_.load() || !IsCurrent() || !connected_) return 0;
  // An empty write is a success, so it returns 1; 0 would read as a failure.
  if (length <= 0) return length < 0 ? 0 : 1;
  if (SendAllOnLink(data, static_cast<size_t>(length))) {
    bytes_to_ += static_cast<uint64_t>(length);
    last_send_ = Tick32();
    g.unlock();
    // A speed answer waiting for room goes on as the queue drains.
    if (speed_left_.load() > 0) QueueSpeedAnswer();
    return length;
  }
  // The error text is fetched before EndClient closes the client's link, and write_lock_ is
  // released before EndClient runs.
  const std::string text = "Send data to client error: " + link_->ErrorText();
  g.unlock();
  EndClient(text, text);
  return 0;
}

// The queue's direct write. It may take only part of the data and returns how much. A link error
// also gives 0 and does not end the client here; that is left to WriteToClient.
int32_t ServerCon::TryWriteToClient(uint64_t generation, const uint8_t* data, int32_t length) {
  std::lock_guard<std::mutex> g(write_lock_);
  if (length <= 0 || generation != generation_.load() || !IsCurrent() || !connected_) return 0;
  const int n = link_->TrySend(data, static_cast<size_t>(length));
  if (n <= 0) return 0;
  bytes_to_ += static_cast<uint64_t>(n);
  last_send_ = Tick32();
  return n;
}

bool ServerCon::QueueDataRecord(const uint8_t* packet, size_t length) {
  std::unique_lock<std::recursive_mutex> g(lock_);
  // These tests come before the encipherment, so a packet refused here does not advance the cipher
  // counter.
  if (!queue_ || queue_->ended() || !send_ctx_ || !connected_ || !IsCurrent()) return false;
  // Answers a client can provoke without limit (pings, datagrams) stop at
  // twice the mark; the relays that honour the mark never get there.
  const size_t mark = queue_->high_water();
  // With a mark of 1,000,000 bytes, packets are refused once more than 2,000,000 are queued. A
  // mark of 0 turns the test off.
  if (mark != 0 && queue_->queued_bytes() > 2 * mark) return false;
  if (batch_depth_ > 0) {
    // Written straight into the batch's block, which the queue takes over
    // when it is full and at the end of the batch.
    constexpr size_t kBlock = kClientQueueChunkBytes;
    // If the block were 65,536 bytes with 65,000 used, a record of 1,016 would not fit, so the
    // batch is flushed first and the record starts the next block.
    if (batch_used_ + kRecordHeaderSize + length > kBlock && !FlushBatch()) return false;
    if (!batch_.data) batch_ = PacketBuffer::Allocate(static_cast<int32_t>(kBlock));
    // A failed allocation or a record larger than a block falls through to the single-record path.
    // The batch is empty in both cases, so the record cannot overtake earlier ones.
    if (batch_.data && kRecordHeaderSize + length <= kBlock) {
      const size_t size = WriteDataRecord(kOut, plain_ ? nullptr : send_ctx_.get(), 0, packet, length,
                                          batch_.data + batch_used_, kBlock - batch_used_);
      // batch_used_ has not moved, so the next record overwrites whatever was written here.
      if (size == 0) return false;
      batch_used_ += size;
      return true;
    }
  }
  // An idle queue: the record is built in the queue's direct buffer and sent
  // from here once the mutex is left (records enciphered meanwhile queue
  // behind it).
  std::shared_ptr<WriteClientQueue> direct = queue_->BeginDirect() ? queue_ : nullptr;
  std::vector<uint8_t>& out = direct ? direct->direct_record() : record_buffer_;
  // EndBatch's assign can leave a direct buffer shorter than a full record, so the size is tested
  // each time. For record_buffer_ itself this does nothing.
  if (out.size() < record_buffer_.size()) out.resize(record_buffer_.size());
  const size_t size =
      WriteDataRecord(kOut, plain_ ? nullptr : send_ctx_.get(), 0, packet, length, out.data(), out.size());
  if (size == 0) {
    // The claim taken by BeginDirect has to be given back when there is nothing to send.
    if (direct) direct->CancelDirect();
    return false;
  }
  if (!direct) return queue_->Push(out.data(), size);
  g.unlock();
  direct->EndDirect(out.data(), size);
  return true;
}

// Needs lock_ held. True means the batch is empty again with its records queued, or that there
// were none.
bool ServerCon::FlushBatch() {
  if (batch_used_ == 0) return true;
  const size_t n = batch_used_;
  // Reset before the push, so records the queue refuses are not offered again.
  batch_used_ = 0;
  // Records enciphered but refused here are lost with the queue that ended.
  if (!queue_) return false;
  // A small batch is copied into the queue's chunks (it would hold a whole
  // block for a few records); a full one is taken as it is.
  if (n < kClientQueueChunkBytes / 2) return queue_->Push(batch_.data, n);
  batch_.length = static_cast<int32_t>(n);
  const bool taken = queue_->Push(batch_, true);
  batch_.Release();  // nothing left when taken
  return taken;
}

// Takes lock_ and leaves it held; the returned handle's deleter runs EndBatch, which releases it.
// The handle must therefore be dropped on the thread that began the batch. Batches may nest, since
// the mutex is recursive and batch_depth_ counts the levels.
std::shared_ptr<void> ServerCon::BeginBatch() {
  std::shared_ptr<ServerCon> self = shared_from_this();
  lock_.lock();
  ++batch_depth_;
  // The handle keeps the session (and so its mutex) alive until it ends.
  return std::shared_ptr<void>(self.get(), [self](void*) { self->EndBatch(); });
}

void ServerCon::EndBatch() {
  // A small batch that finds the queue idle goes out from this thread, as a
  // lone record does: copied out of the block (which the next batch may fill
  // once the mutex is left), then sent with the mutex left.
  std::shared_ptr<WriteClientQueue> direct;
  // The decrement comes first in the condition, so it happens whatever the other tests say. Only
  // the outermost end sends; an inner one just gives back its level of the lock. The half-chunk
  // limit is the one FlushBatch uses for copying.
  if (--batch_depth_ == 0 && batch_used_ != 0 && batch_used_ < kClientQueueChunkBytes / 2 && queue_ &&
      queue_->BeginDirect()) {
    direct = queue_;
  }
  if (!direct) {
    if (batch_depth_ == 0) FlushBatch();
    lock_.unlock();
    return;
  }
  std::vector<uint8_t>& out = direct->direct_record();
  out.assign(batch_.data, batch_.data + batch_used_);
  batch_used_ = 0;
  lock_.unlock();
  direct->EndDirect(out.data(), out.size());
}

bool ServerCon::QueueControl(TunnelRecordType type, uint32_t arg1, uint32_t arg2) {
  // Control records are built without the cipher context, so this needs no lock_ to keep the
  // cipher counter in step.
  std::vector<uint8_t> record = MakeControlRecord(kOut, type, arg1, arg2);
  std::shared_ptr<WriteClientQueue> q = ClientQueue();
  return q && q->Push(record.data(), record.size());
}

// ---- Loss watch and traffic limits -------------------------------------------------------

bool ServerCon::SessionTick() {
  if (!connected_) return true;
  // The ticks are read before the clock. The other way round, a record arriving in between could
  // make recv newer than now, and the unsigned difference would be huge and look like a loss.
  const uint32_t recv = last_recv_, sent = last_send_;
  if (recv == 0 || sent == 0) return true;
  const uint32_t now = Tick32();
  if (!no_timeout_ && now - recv > kServerLossMs) {
    EndClient("Client Internet lost", "Client Internet lost: " + client_name());
    return false;
  }
  if (now - sent > kServerKeepAliveMs) QueueControl(TunnelRecordType::kKeepAlive);
  return true;
}

// Counts bytes per direction in windows of about five seconds. Direction 1 is upload and any other
// value download. The first call under a limit only opens the window.
void ServerCon::AccountTraffic(int direction, uint64_t n) {
  std::lock_guard<std::mutex> g(traffic_lock_);
  const bool up = direction == 1;
  const int32_t limit = up ? upload_limit_ : download_limit_;
  if (limit == 0) return;
  uint64_t& start = up ? upload_start_ : download_start_;
  uint64_t& count = up ? upload_count_ : download_count_;
  const uint64_t now = os::TickCount64();
  if (start == 0) {
    start = now;
    count = n;
    return;
  }
  // A clock that stepped back keeps the current window, which also avoids an underflow in the
  // subtraction.
  if (now < start || now - start <= 5000) {
    count += n;
  } else {
    start = now;
    count = n;
  }
  // The total is averaged over the full 5000 ms even early in the window, so a short burst passes.
  // With a limit of 100, a count of 504,999 gives 100 and passes, while 505,000 gives 101 and
  // pauses that direction for 50 ms.
  if (static_cast<int64_t>(count / 5000) > static_cast<int64_t>(limit)) {
    (up ? FromClientPauseUntil : ToClientPauseUntil).store(now + 50);
  }
}

// No current server counts as nothing lost. The local reference keeps the session alive during the
// tick even if it is stopped meanwhile.
bool ServerSessionTick() {
  std::shared_ptr<ServerCon> s = CurrentServer().Get();
  return !s || s->SessionTick();
}

void AccountServerTraffic(int direction, uint64_t n) {
  if (std::shared_ptr<ServerCon> s = CurrentServer().Get()) s->AccountTraffic(direction, n);
}

}  // namespace zr
