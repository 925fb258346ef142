// The adapter link's threads: PlatformVpn (one adapter session) and the
// process's ZNetThread (all control-device I/O). See adapter_link.h for the
// ownership, cycle and stop rules this file follows.
//
// One adapter session, in order:
//   PlatformVpn::Run: find the adapter MAC, publish the writer, ask the I/O
//   thread for a new cycle, wait at most 3 s for that cycle's ready, then
//   drain the queue (ISendThread::Run) until stopped; then the pipe notice 0,
//   the cycle's stop, the writer and the running-link slot cleared.
//   ZNetThread cycle: open the device, CONNECT, ready, wait for CONNECT to
//   complete (or the stop), pump (READs always outstanding and WRITEs from
//   the write queue, of each as many as the device takes), DISCONNECT (at
//   most 5 s), close. The
//   request records (AdapterIo) live for the whole cycle and the device is
//   closed, which waits for every completion, before they go.
#include "engine/adapter/adapter_link.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/core/never_destroyed.h"
#include "engine/core/text.h"
#include "engine/session/client_con.h"
#include "zr/os/registry.h"
#include "zr/os/service_pipe.h"

namespace zr {

// ---- Process-wide slots, the MAC lookup and the pipe notice ----

Slot<PlatformVpn>& RunningAdapterLink() {
  static NeverDestroyed<Slot<PlatformVpn>> slot;
  return *slot;
}

Slot<AdapterWriter>& CurrentAdapterWriter() {
  static NeverDestroyed<Slot<AdapterWriter>> slot;
  return *slot;
}

bool FindAdapterMacAddress(MacAddress* mac, std::string* error) {
  std::vector<std::string> subkeys;
  if (os::RegistrySubkeys(os::RegRoot::kLocalMachine, kNetClassKeyPath, &subkeys) != os::kRegOk) {
    if (error) *error = kTextNetworkClassNotFound;
    return false;
  }
  for (const std::string& name : subkeys) {
    if (name.empty() || name.size() > 255) continue;
    const std::string key = std::string(kNetClassKeyPath) + "\\" + name;
    if (os::RegistryReadString(os::RegRoot::kLocalMachine, key, "ComponentId", 64) != "zreth") continue;
    os::RegValue value;
    // Exactly six bytes: a shorter value is no MAC, a longer one fails the read.
    if (os::RegistryReadValue(os::RegRoot::kLocalMachine, key, "MacAddress", &value, 6) == os::kRegOk &&
        value.data.size() == 6) {
      std::memcpy(mac->data(), value.data.data(), 6);
      return true;
    }
  }
  if (error) *error = kTextAdapterNotFound;
  return false;
}

void NotifyServicePipe(uint32_t value) {
  const uint8_t notice[4] = {static_cast<uint8_t>(value), 0, 0, 0};
  (void)os::WriteServicePipe(notice, sizeof notice);
}

// ---- AdapterLinkEnv defaults ----

void AdapterLinkEnv::SendPacketToServer(const uint8_t* packet, size_t length) {
  zr::SendPacketToServer(packet, length);
}

void AdapterLinkEnv::BeginPacketBatch() { BeginPacketBatchToServer(); }

void AdapterLinkEnv::EndPacketBatch() { EndPacketBatchToServer(); }

void AdapterLinkEnv::NotifyVpnConnectResult(const std::string& text) {
  SessionHooks hooks = GetSessionHooks();
  if (text.empty()) {
    hooks.ui->ExchangeClientState(2, 4);
  } else {
    hooks.ui->OnClientDisconnected(text);
  }
}

void AdapterLinkEnv::SetClientStatusText(const std::string& text) { GetSessionHooks().ui->SetClientStatusText(text); }

void AdapterLinkEnv::OnClientDisconnected(const std::string& reason) {
  GetSessionHooks().ui->OnClientDisconnected(reason);
}

void AdapterLinkEnv::ShowMessageBox(const std::string& text) { GetSessionHooks().ui->ShowMessageBox(text); }

// ---- AdapterWriter ----

bool AdapterWriter::Queue(PacketBuffer& frame) {
  std::shared_ptr<PlatformVpn> owner;
  {
    std::lock_guard<std::mutex> g(m_);
    owner = owner_.lock();
  }
  const bool queued = owner && owner->Push(frame, true);
  if (!queued) frame.Release();
  return queued;
}

void AdapterWriter::WritePacket(const uint8_t* packet, size_t length) {
  if (!packet || length == 0 || length > 65535) return;
  PacketBuffer frame = PacketBuffer::Allocate(static_cast<int32_t>(kEthernetHeader + length));
  if (!frame.data) return;
  std::memcpy(frame.data, adapter_mac_.data(), 6);
  std::memcpy(frame.data + 6, kGatewayMac.data(), 6);
  frame.data[12] = 0x08;
  frame.data[13] = 0x00;
  std::memcpy(frame.data + kEthernetHeader, packet, length);
  Queue(frame);
}

bool AdapterWriter::WritePacket(PacketBuffer packet) {
  bool alive;
  {
    std::lock_guard<std::mutex> g(m_);
    alive = !owner_.expired();
  }
  if (alive && packet.data && packet.length > 0) WritePacket(packet.data, static_cast<size_t>(packet.length));
  packet.Release();
  return alive;
}

bool AdapterWriter::WriteTunnelPacket(const uint8_t* packet, size_t length) {
  if (!packet || length == 0 || length > 65535) return false;
  std::shared_ptr<PlatformVpn> owner;
  {
    std::lock_guard<std::mutex> g(m_);
    owner = owner_.lock();
  }
  if (!owner) return false;
  // The Ethernet header and the packet go into the write queue's own copy.
  uint8_t header[kEthernetHeader];
  std::memcpy(header, adapter_mac_.data(), 6);
  std::memcpy(header + 6, kGatewayMac.data(), 6);
  header[12] = 0x08;
  header[13] = 0x00;
  return owner->WriteDirect(header, sizeof header, packet, length);
}

void AdapterWriter::WriteFrame(const uint8_t* frame, size_t length) {
  if (!frame || length == 0 || length > 65535) return;
  PacketBuffer copy = PacketBuffer::Allocate(static_cast<int32_t>(length));
  if (!copy.data) return;
  std::memcpy(copy.data, frame, length);
  Queue(copy);
}

void AdapterWriter::Detach() {
  std::lock_guard<std::mutex> g(m_);
  owner_.reset();
}

// ---- PlatformVpn ----

PlatformVpn::PlatformVpn(std::shared_ptr<AdapterLinkEnv> env, std::shared_ptr<ZNetThread> io)
    : env_(std::move(env)), io_(std::move(io)) {}

PlatformVpn::~PlatformVpn() = default;

std::shared_ptr<PlatformVpn> PlatformVpn::Create(std::shared_ptr<AdapterLinkEnv> env) {
  if (!env) env = std::make_shared<AdapterLinkEnv>();
  std::shared_ptr<PlatformVpn> link(new PlatformVpn(std::move(env), ZNetThread::Instance()));
  link->set_high_water(kAdapterQueueHighWater);
  if (std::shared_ptr<PlatformVpn> old = RunningAdapterLink().Set(link)) old->Stop();
  return link;
}

std::shared_ptr<PlatformVpn> PlatformVpn::StartLink(std::shared_ptr<AdapterLinkEnv> env) {
  std::shared_ptr<PlatformVpn> link = Create(std::move(env));
  if (CThread::Start(link) == 0) {
    link->Stop();
    return nullptr;
  }
  return link;
}

void PlatformVpn::Stop() {
  stopped_.store(true);
  RunningAdapterLink().ClearIf(this);
  ISendThread::Stop();  // ends the queue loop, or makes it end at once
  if (const uint64_t c = cycle_.load()) io_->RequestStop(c);
  {
    std::lock_guard<std::mutex> g(room_m_);
    ++room_signals_;
  }
  room_cv_.notify_all();  // a reader waiting for room goes on (and drops)
}

bool PlatformVpn::WaitForRoom(uint32_t timeout_ms) {
  if (!IsAboveHighWater()) return true;
  room_waiters_.fetch_add(1);
  std::unique_lock<std::mutex> lock(room_m_);
  const uint64_t seen = room_signals_;
  room_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return room_signals_ != seen || !IsAboveHighWater() || !pumping() || stopped(); });
  room_waiters_.fetch_sub(1);
  return !IsAboveHighWater();
}

std::shared_ptr<AdapterWriter> PlatformVpn::writer() const {
  std::lock_guard<std::mutex> g(writer_lock_);
  return writer_;
}

bool PlatformVpn::IsReady() const { return pumping() && RunningAdapterLink().Holds(this); }

void PlatformVpn::Run() {
  std::shared_ptr<PlatformVpn> self = shared_from_this();
  MacAddress mac{};
  std::string error;
  if (!env_->FindMac(&mac, &error)) {
    env_->NotifyVpnConnectResult(error);
    RunningAdapterLink().ClearIf(this);
    ISendThread::Stop();
    return;
  }
  auto writer = std::make_shared<AdapterWriter>(self, mac);
  {
    std::lock_guard<std::mutex> g(writer_lock_);
    writer_ = writer;
  }
  CurrentAdapterWriter().Set(writer);

  bool ready = false;
  uint64_t cycle = 0;
  if (!stopped()) {
    cycle = io_->RequestStart(self);
    cycle_.store(cycle);
    if (stopped()) io_->RequestStop(cycle);  // a stop that did not see the cycle yet
    ready = io_->WaitReady(cycle, kAdapterReadyWaitMs);
    if (!ready && !stopped()) env_->NotifyVpnConnectResult(kTextDriverNotResponding);
  }
  if (ready) {
    if (RunningAdapterLink().Holds(this) && !stopped()) {
      pumping_.store(true, std::memory_order_release);
      ISendThread::Run();  // until Stop
      pumping_.store(false, std::memory_order_release);
    }
    env_->NotifyServicePipe(0);
  }
  if (cycle) io_->RequestStop(cycle);
  CurrentAdapterWriter().ClearIf(writer.get());
  writer->Detach();
  {
    std::lock_guard<std::mutex> g(writer_lock_);
    writer_.reset();
  }
  RunningAdapterLink().ClearIf(this);
  ISendThread::Stop();
}

bool PlatformVpn::WriteDirect(const uint8_t* head, size_t head_length, const uint8_t* body, size_t body_length) {
  if (head_length + body_length == 0 || !pumping() || !RunningAdapterLink().Holds(this) || !io_->active()) return false;
  return io_->QueueFrame(cycle_.load(), head, head_length, body, body_length);
}

int32_t PlatformVpn::Write(const uint8_t* data, int32_t length) {
  if (length > 0 && pumping() && RunningAdapterLink().Holds(this) && io_->active())
    io_->QueueFrame(cycle_.load(), data, static_cast<size_t>(length));
  // The queue counts this entry until the call returns: what is left then.
  if (room_waiters_.load() > 0 && queued_bytes() <= high_water() + static_cast<size_t>(length)) {
    {
      std::lock_guard<std::mutex> g(room_m_);
      ++room_signals_;
    }
    room_cv_.notify_all();
  }
  return length;
}

// ---- ZNetThread ----

std::shared_ptr<ZNetThread> ZNetThread::Instance() {
  static std::mutex m;
  static std::shared_ptr<ZNetThread> instance;
  std::lock_guard<std::mutex> g(m);
  if (!instance) {
    instance = std::make_shared<ZNetThread>();
    CThread::Start(instance);
  }
  return instance;
}

uint64_t ZNetThread::RequestStart(std::shared_ptr<PlatformVpn> link) {
  std::lock_guard<std::mutex> g(m_);
  start_link_ = std::move(link);
  const uint64_t cycle = ++next_cycle_;
  cv_.notify_all();
  return cycle;
}

bool ZNetThread::WaitReady(uint64_t cycle, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
               [&] { return ready_cycle_ == cycle || StopAsked(cycle) || next_cycle_ != cycle; });
  return ready_cycle_ == cycle && !StopAsked(cycle);
}

void ZNetThread::RequestStop(uint64_t cycle) {
  std::lock_guard<std::mutex> g(m_);
  if (cycle > stop_cycle_) stop_cycle_ = cycle;
  cv_.notify_all();
  direct_cv_.notify_all();
}

namespace {

int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Waits for a request whose hook has run: it is done a moment later, on the
// completing thread, so a short look beats going to sleep on it.
void WaitDone(os::AdapterIo& io) {
  for (int i = 0; i < 200; ++i) {
    if (io.Done()) return;
    std::this_thread::yield();
  }
  io.Wait(kAdapterWriteWaitMs);
}

}  // namespace

bool ZNetThread::DirectIssuable(uint64_t cycle) const {
  return direct_device_ != nullptr && cycle != 0 && active_cycle_ == cycle && !StopAsked(cycle) &&
         write_queue_.empty() && pump_held_ == 0 && !direct_busy_;
}

bool ZNetThread::TryWriteDirect(uint64_t cycle, const uint8_t* head, size_t head_length, const uint8_t* body,
                                size_t body_length) {
  os::AdapterDevice* device;
  os::AdapterIo* io;
  size_t slot;
  bool used;
  {
    std::unique_lock<std::mutex> lock(m_);
    if (!DirectIssuable(cycle)) return false;
    // The records go out in turn and their WRITEs complete in that order,
    // so the next one is the oldest. While it is out every record is: the
    // caller waits a while (the device is behind; the session's reader then
    // feels it) until a quarter of them are back, so it is woken once per
    // run of frames rather than per frame, and the frame goes through the
    // queue when the wait runs out or something else must go first.
    if (direct_out_[direct_next_].load()) {
      direct_wake_at_ = (direct_next_ + (direct_count_ + 3) / 4 - 1) % direct_count_;
      direct_woken_ = false;
      ++direct_room_waiters_;
      direct_cv_.wait_for(lock, std::chrono::milliseconds(kAdapterWriteWaitMs), [&] {
        return !DirectIssuable(cycle) || (!direct_out_[direct_next_].load() && !direct_out_[direct_wake_at_].load());
      });
      --direct_room_waiters_;
      if (!DirectIssuable(cycle) || direct_out_[direct_next_].load()) return false;
    }
    slot = direct_next_;
    direct_next_ = (slot + 1) % direct_count_;
    direct_busy_ = true;
    direct_out_[slot].store(true);
    direct_outstanding_.fetch_add(1);
    used = direct_used_[slot];
    direct_used_[slot] = true;
    direct_issued_[slot] = std::chrono::steady_clock::now();
    device = direct_device_;
    io = &direct_ios_[slot];
  }
  if (used) WaitDone(*io);  // its hook ran; the record is about to be done
  io->Reset();
  // The device copies the header and the packet as they are.
  const uint32_t r = device->WriteFrameFrom(head, head_length, body, body_length, io);
  const bool issued = r == os::kAdapterOk || r == os::kAdapterIoPending;
  bool wake;
  {
    std::lock_guard<std::mutex> g(m_);
    direct_busy_ = false;
    if (!issued) {  // refused: the record was not touched
      direct_out_[slot].store(false);
      direct_outstanding_.fetch_sub(1);
    }
    wake = direct_waited_;
  }
  if (wake) cv_.notify_all();
  // A refused WRITE goes through the queue, whose pump then ends on it.
  return issued;
}

// Without taking the lock while nobody waits: the session's reader takes
// it for every frame it issues, and this runs for every frame too. The
// record's bit and the waiters' count are both sequentially consistent, as
// in TryWriteDirect's wait: either a waiter sees the bit clear or this sees
// the waiter.
void ZNetThread::SetDirectDone(size_t slot) {
  last_done_.store(NowTicks(), std::memory_order_relaxed);
  direct_outstanding_.fetch_sub(1);
  direct_out_[slot].store(false);
  if (direct_room_waiters_.load() == 0) return;
  bool wake;
  {
    std::lock_guard<std::mutex> g(m_);
    // Waiting callers are woken once, when their run of records is back.
    wake = direct_room_waiters_.load() != 0 && !direct_woken_ && !direct_out_[direct_next_].load() &&
           !direct_out_[direct_wake_at_].load();
    if (wake) direct_woken_ = true;
  }
  if (wake) direct_cv_.notify_all();
}

bool ZNetThread::DirectWriteOutstanding(std::chrono::steady_clock::time_point* issued) {
  std::lock_guard<std::mutex> g(m_);
  if (direct_device_ == nullptr || direct_outstanding_.load() == 0) return false;
  auto oldest = std::chrono::steady_clock::time_point::max();
  for (size_t i = 0; i < direct_count_; ++i) {
    if (direct_out_[i].load(std::memory_order_relaxed) && direct_issued_[i] < oldest) oldest = direct_issued_[i];
  }
  *issued = oldest;
  return true;
}

bool ZNetThread::QueueFrame(uint64_t cycle, const uint8_t* head, size_t head_length, const uint8_t* body,
                            size_t body_length) {
  if (TryWriteDirect(cycle, head, head_length, body, body_length)) return true;
  Frame f;
  f.length = head_length + body_length;
  f.data.reset(new (std::nothrow) uint8_t[f.length]);
  if (!f.data) return false;
  std::memcpy(f.data.get(), head, head_length);
  if (body_length != 0) std::memcpy(f.data.get() + head_length, body, body_length);
  std::unique_lock<std::mutex> lock(m_);
  // A full queue holds the link's thread (and so its own queue) until the
  // pump takes frames: the memory stays bounded and the session's reader
  // feels the back-pressure instead.
  cv_.wait(lock, [&] {
    return write_queue_.size() < kAdapterWriteQueueFrames || cycle == 0 || active_cycle_ != cycle || StopAsked(cycle);
  });
  if (cycle == 0 || active_cycle_ != cycle) return false;
  write_queue_.push_back(std::move(f));
  flags_ |= kFlagWriteQueued;
  const bool wake = (waiting_ & kFlagWriteQueued) != 0;
  lock.unlock();
  // Outside the lock, so the woken pump does not block on it at once.
  if (wake) cv_.notify_all();
  return true;
}

void ZNetThread::Shutdown() {
  std::lock_guard<std::mutex> g(m_);
  shutdown_ = true;
  cv_.notify_all();
  direct_cv_.notify_all();
}

bool ZNetThread::StopAsked(uint64_t cycle) const { return shutdown_ || stop_cycle_ >= cycle; }

// The signals notify after leaving the lock, so the woken pump does not
// block on it at once.
void ZNetThread::SetFlag(unsigned flag) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(m_);
    flags_ |= flag;
    wake = (waiting_ & flag) != 0;
  }
  if (wake) cv_.notify_all();
}

void ZNetThread::SetWriteDone(size_t slot) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(m_);
    writes_done_ |= uint64_t{1} << slot;
    if (hook_link_) last_done_.store(NowTicks(), std::memory_order_relaxed);
    wake = (waiting_ & kFlagWrite) && static_cast<size_t>(std::popcount(writes_done_)) >= writes_wanted_;
  }
  if (wake) cv_.notify_all();
}

uint64_t ZNetThread::TakeWritesDone() {
  std::lock_guard<std::mutex> g(m_);
  const uint64_t done = writes_done_;
  writes_done_ = 0;
  return done;
}

void ZNetThread::SetReadDone(size_t slot) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(m_);
    reads_done_ |= 1u << slot;
    flags_ |= kFlagRead;
    wake = (waiting_ & kFlagRead) != 0;
  }
  if (wake) cv_.notify_all();
}

void ZNetThread::OnReadDoneInHook(size_t slot, const os::AdapterIo& io) {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<PlatformVpn> link;
  std::shared_ptr<AdapterWriter> writer;
  const uint8_t* buffer = nullptr;
  size_t capacity = 0;
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(m_);
    const int64_t ticks = now.time_since_epoch().count();
    const bool quiet = ticks - last_done_.load(std::memory_order_relaxed) >=
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(kAdapterHookQuiet).count();
    last_done_.store(ticks, std::memory_order_relaxed);
    // The device may complete a READ before one sent earlier: only the
    // oldest outstanding READ may be tunnelled here.
    const bool oldest = slot == hook_oldest_;
    if (hook_reads_ != 0) {
      hook_completed_ |= 1u << slot;
      while (hook_completed_ & (1u << hook_oldest_)) {
        hook_completed_ &= ~(1u << hook_oldest_);
        hook_oldest_ = (hook_oldest_ + 1) % hook_reads_;
      }
    }
    if (hook_link_ && oldest && quiet && pump_batches_ == 0 && !hook_busy_ && hook_buffer_[slot] != nullptr) {
      hook_busy_ = true;
      link = hook_link_;
      writer = hook_writer_;
      buffer = hook_buffer_[slot];
      capacity = hook_capacity_[slot];
    } else {
      // Left to the pump, which takes the READs in the order they were
      // sent; a later hook tunnels nothing until the pump has handled this
      // one, so batches keep their order.
      ++pump_batches_;
      reads_done_ |= 1u << slot;
      flags_ |= kFlagRead;
      wake = (waiting_ & kFlagRead) != 0;
    }
  }
  if (link) {
    // A failed or short READ, or a link that no longer runs: the pump ends
    // on it when it takes the record.
    const size_t bytes = io.bytes();
    const bool tunnel =
        io.error() == os::kAdapterOk && bytes >= 4 && link->pumping() && RunningAdapterLink().Holds(link.get());
    if (tunnel) HandleBatch(link, writer, buffer, bytes < capacity ? bytes : capacity);
    {
      std::lock_guard<std::mutex> g(m_);
      hook_busy_ = false;
      reads_done_ |= 1u << slot;
      if (tunnel) {
        reads_tunnelled_ |= 1u << slot;
      } else {
        ++pump_batches_;
      }
      flags_ |= kFlagRead;
      // A batch the hook tunnelled only asks the pump to send its READ
      // again, which waits while two or more READs are still out (the
      // device has one to fill and one behind it): lone packets wake the
      // pump for every few of them rather than each.
      const size_t done = static_cast<size_t>(std::popcount(reads_done_));
      const bool needed = !tunnel || hook_reads_ < done + 2;
      wake = ((waiting_ & kFlagRead) != 0 && needed) || hook_waited_;
    }
  }
  if (wake) cv_.notify_all();
}

void ZNetThread::PumpBatchDone() {
  std::lock_guard<std::mutex> g(m_);
  if (pump_batches_ != 0) --pump_batches_;
}

unsigned ZNetThread::TakeReadsDone(unsigned* tunnelled) {
  std::lock_guard<std::mutex> g(m_);
  const unsigned done = reads_done_;
  reads_done_ = 0;
  *tunnelled = reads_tunnelled_;
  reads_tunnelled_ = 0;
  return done;
}

void ZNetThread::TakeFrames(std::deque<Frame>* out) {
  std::lock_guard<std::mutex> g(m_);
  const bool was_full = write_queue_.size() >= kAdapterWriteQueueFrames;
  out->swap(write_queue_);
  pump_held_ = out->size();
  if (was_full) cv_.notify_all();  // the link's thread waits for room
}

ZNetThread::Wake ZNetThread::WaitFor(uint64_t cycle, unsigned mask, uint32_t timeout_ms, size_t writes) {
  std::unique_lock<std::mutex> lock(m_);
  // A WRITE wake needs `writes` completed records; the other flags one signal.
  auto has = [&](unsigned flag) {
    if (!(mask & flag)) return false;
    if (flag == kFlagWrite) return static_cast<size_t>(std::popcount(writes_done_)) >= writes;
    return (flags_ & flag) != 0;
  };
  auto pred = [&] {
    return StopAsked(cycle) || has(kFlagControl) || has(kFlagWriteQueued) || has(kFlagRead) || has(kFlagWrite);
  };
  // Flags set meanwhile notify only when this wait is for them.
  waiting_ = mask;
  writes_wanted_ = writes;
  bool woke = true;
  if (timeout_ms == os::kInfinite) {
    cv_.wait(lock, pred);
  } else {
    woke = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
  }
  waiting_ = 0;
  if (!woke) return Wake::kTimeout;
  if (StopAsked(cycle)) return Wake::kStop;
  static constexpr struct {
    unsigned flag;
    Wake wake;
  } kOrder[] = {{kFlagControl, Wake::kControlDone},
                {kFlagWriteQueued, Wake::kWriteQueued},
                {kFlagRead, Wake::kReadDone},
                {kFlagWrite, Wake::kWriteDone}};
  for (const auto& o : kOrder) {
    if (has(o.flag)) {
      flags_ &= ~o.flag;  // WRITE records stay marked until TakeWritesDone
      return o.wake;
    }
  }
  return Wake::kTimeout;  // not reached: pred held
}

void ZNetThread::Run() {
  for (;;) {
    std::shared_ptr<PlatformVpn> link;
    uint64_t cycle = 0;
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [&] { return start_link_ != nullptr || shutdown_; });
      if (shutdown_) return;
      link = std::move(start_link_);
      cycle = next_cycle_;
      // Signals and frames of an earlier session are discarded.
      flags_ = 0;
      writes_done_ = 0;
      reads_done_ = 0;
      reads_tunnelled_ = 0;
      write_queue_.clear();
      if (StopAsked(cycle)) continue;  // stopped before it began: nothing to do
    }
    RunCycle(link, cycle);
  }
}

void ZNetThread::RunCycle(const std::shared_ptr<PlatformVpn>& link, uint64_t cycle) {
  AdapterLinkEnv& env = *link->env();
  uint32_t error = 0;
  std::shared_ptr<os::AdapterDevice> device = env.OpenDevice(&error);
  if (!device) {
    env.ShowMessageBox(FormatString(kTextDriverNotDetected, static_cast<int>(error)));
    env.OnClientDisconnected(kTextNetworkDriverError);
    return;
  }
  // Every request record of the cycle; they outlive the device's Close.
  CycleIo io;
  io.control.on_complete = [this] { SetFlag(kFlagControl); };
  if (device->HooksOnOwnThread()) {
    for (size_t i = 0; i < kAdapterMaxReadsInFlight; ++i) {
      const os::AdapterIo* r = &io.reads[i];
      io.reads[i].on_complete = [this, i, r] { OnReadDoneInHook(i, *r); };
    }
  } else {
    for (size_t i = 0; i < kAdapterMaxReadsInFlight; ++i) io.reads[i].on_complete = [this, i] { SetReadDone(i); };
  }
  for (size_t i = 0; i < kAdapterMaxWritesInFlight; ++i) io.writes[i].on_complete = [this, i] { SetWriteDone(i); };
  for (size_t i = 0; i < kAdapterDirectWrites; ++i) io.direct[i].on_complete = [this, i] { SetDirectDone(i); };
  RunOpenCycle(*device, io, link, cycle);
  device->Close();
}

void ZNetThread::RunOpenCycle(os::AdapterDevice& device, CycleIo& io, const std::shared_ptr<PlatformVpn>& link,
                              uint64_t cycle) {
  AdapterLinkEnv& env = *link->env();
  const uint32_t r = device.LinkUp(&io.control);
  if (r != os::kAdapterOk && r != os::kAdapterIoPending) {
    env.ShowMessageBox(FormatString(kTextDriverFailure, static_cast<int>(r)));
    env.OnClientDisconnected(kTextNetworkStartFailure);
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    ready_cycle_ = cycle;
    cv_.notify_all();
  }
  const Wake up = WaitFor(cycle, kFlagControl, os::kInfinite);
  if (up == Wake::kStop || !RunningAdapterLink().Holds(link.get())) {
    bool latest;
    {
      std::lock_guard<std::mutex> g(m_);
      latest = next_cycle_ == cycle && !shutdown_;
    }
    // Reported only while no newer session has started.
    if (latest) env.OnClientDisconnected(kTextGoneBeforeReady);
    return;
  }
  io.control.Wait(kAdapterLinkDownWaitMs);  // the hook ran; the record is about to be done

  {
    std::lock_guard<std::mutex> g(m_);
    active_cycle_ = cycle;
  }
  active_.store(true, std::memory_order_release);
  env.SetClientStatusText(kTextAdapterReady);
  PumpFrames(device, io, link, cycle);
  active_.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> g(m_);
    active_cycle_ = 0;
    write_queue_.clear();
    cv_.notify_all();  // a frame waiting for room is dropped now
  }

  io.control.Reset();
  const uint32_t down = device.LinkDown(&io.control);
  if (down == os::kAdapterOk || down == os::kAdapterIoPending) io.control.Wait(kAdapterLinkDownWaitMs);

  bool stop_asked;
  {
    std::lock_guard<std::mutex> g(m_);
    stop_asked = StopAsked(cycle);
  }
  // The pump ended by a failure, not by a stop.
  if (!stop_asked && link->pumping() && RunningAdapterLink().Holds(link.get()))
    env.OnClientDisconnected(kTextNetworkClosed);
}

namespace {

// The I/O thread's answers go onto the link through its writer; a DHCP ACK
// also changes the status text.
// An answer first closes the session's packet batch, if open (see
// HandleBatch).
class CycleResponder : public FrameResponder {
 public:
  CycleResponder(AdapterWriter* writer, AdapterLinkEnv* env) : writer_(writer), env_(env) {}
  void WriteFrame(const uint8_t* frame, size_t length) override {
    CloseBatch();
    writer_->WriteFrame(frame, length);
  }
  void WritePacket(const uint8_t* packet, size_t length) override {
    CloseBatch();
    writer_->WritePacket(packet, length);
  }
  void OnDhcpAck() override {
    CloseBatch();
    env_->SetClientStatusText(kTextDhcpDone);
  }
  // The session's packet batch: opened before a packet, closed before any
  // other call out of the link and at the batch's end.
  void OpenBatch() {
    if (!batch_open_) env_->BeginPacketBatch();
    batch_open_ = true;
  }
  void CloseBatch() {
    if (batch_open_) env_->EndPacketBatch();
    batch_open_ = false;
  }

 private:
  AdapterWriter* writer_;
  AdapterLinkEnv* env_;
  bool batch_open_ = false;
};

}  // namespace

void ZNetThread::HandleBatch(const std::shared_ptr<PlatformVpn>& link, const std::shared_ptr<AdapterWriter>& writer,
                             const uint8_t* batch, size_t bytes) {
  AdapterLinkEnv& env = *link->env();
  FrameContext ctx;
  ctx.adapter_mac = writer->adapter_mac();
  ctx.addresses = TunnelAddresses::Get();
  CycleResponder responder(writer.get(), &env);
  // The packets go to the session as one batch (one write of its link);
  // nothing calls out of the link while it is open (the session's send lock
  // is held), so the first packet's notices and the I/O thread's own
  // answers close it first.
  os::ForEachBatchFrame(batch, bytes, [&](const uint8_t* frame, size_t length) {
    PacketBuffer packet = HandleAdapterFrame(frame, length, ctx, &responder);
    if (!packet.data) return;
    if (writer->TakeFirstPacket()) {
      responder.CloseBatch();
      env.NotifyVpnConnectResult("");
      uint8_t gateway[4];
      std::memcpy(gateway, &ctx.addresses.gateway, 4);
      env.NotifyServicePipe(gateway[0]);
    }
    responder.OpenBatch();
    env.SendPacketToServer(packet.data, static_cast<size_t>(packet.length));
  });
  responder.CloseBatch();
}

void ZNetThread::PumpFrames(os::AdapterDevice& device, CycleIo& io, const std::shared_ptr<PlatformVpn>& link,
                            uint64_t cycle) {
  AdapterLinkEnv& env = *link->env();
  std::shared_ptr<AdapterWriter> writer = link->writer();
  if (!writer) return;
  // Direct WRITEs, on a device that takes several at once (one WRITE at a
  // time stays the pump's alone).
  const bool direct = device.WritesInFlight() > 1;
  if (direct) {
    std::lock_guard<std::mutex> g(m_);
    direct_device_ = &device;
    direct_ios_ = io.direct;
    direct_count_ = std::min(device.WritesInFlight(), kAdapterDirectWrites);
    direct_next_ = 0;
    for (size_t i = 0; i < kAdapterDirectWrites; ++i) {
      direct_out_[i].store(false);
      direct_used_[i] = false;
    }
    direct_outstanding_.store(0);
    pump_held_ = 0;
  }
  struct DirectReset {
    ZNetThread* self;
    ~DirectReset() {
      std::unique_lock<std::mutex> lock(self->m_);
      // No direct WRITE starts from now on; one under way is waited for,
      // so the device is not closed under it.
      self->direct_device_ = nullptr;
      self->direct_cv_.notify_all();  // a caller waiting for a record goes on
      self->direct_waited_ = true;
      self->cv_.wait(lock, [this] { return !self->direct_busy_; });
      self->direct_waited_ = false;
      self->pump_held_ = 0;
    }
  } direct_reset{this};
  // READ hooks that tunnel (a device whose hooks run on its own thread).
  const bool hooks = device.HooksOnOwnThread();
  if (hooks) {
    std::lock_guard<std::mutex> g(m_);
    hook_link_ = link;
    hook_writer_ = writer;
    pump_batches_ = 0;
    reads_tunnelled_ = 0;
    last_done_.store(0, std::memory_order_relaxed);
    hook_oldest_ = 0;
    hook_completed_ = 0;
  }
  struct HookReset {
    ZNetThread* self;
    ~HookReset() {
      std::unique_lock<std::mutex> lock(self->m_);
      // No hook tunnels from now on; one that does is waited for.
      self->hook_link_.reset();
      self->hook_writer_.reset();
      for (const uint8_t*& b : self->hook_buffer_) b = nullptr;
      self->hook_waited_ = true;
      self->cv_.wait(lock, [this] { return !self->hook_busy_; });
      self->hook_waited_ = false;
      self->pump_batches_ = 0;
      self->hook_reads_ = 0;
    }
  } hook_reset{this};
  // READ records: sent in turn and completed in that order; `reading` is
  // the oldest outstanding one, `buffer_of` the buffer each fills, `spare`
  // the buffer that is not out.
  size_t reads = device.ReadsInFlight();
  if (reads < 1) reads = 1;
  if (reads > kAdapterMaxReadsInFlight) reads = kAdapterMaxReadsInFlight;
  size_t buffer_of[kAdapterMaxReadsInFlight];
  size_t spare = reads;
  const size_t read_size = reads > 1 ? kAdapterReadBufferMany : kAdapterReadBuffer;
  for (size_t i = 0; i <= reads; ++i) read_buffers_[i].resize(read_size);
  if (hooks) {
    std::lock_guard<std::mutex> g(m_);
    hook_reads_ = reads;  // sent in turn: slot 0 first
  }
  auto issue_read = [&](size_t slot) {
    io.reads[slot].Reset();
    std::vector<uint8_t>& buffer = read_buffers_[buffer_of[slot]];
    if (hooks) {
      std::lock_guard<std::mutex> g(m_);
      hook_buffer_[slot] = buffer.data();
      hook_capacity_[slot] = buffer.size();
    }
    const uint32_t r = device.ReadFrames(buffer.data(), buffer.size(), &io.reads[slot]);
    return r == os::kAdapterOk || r == os::kAdapterIoPending;
  };
  for (size_t i = 0; i < reads; ++i) {
    buffer_of[i] = i;
    if (!issue_read(i)) return;
  }
  size_t reading = 0;
  unsigned reads_done = 0;  // records whose hook ran, not yet handled
  unsigned tunnelled = 0;   // of those, the ones whose hook tunnelled the batch
  // WRITE records: `busy` has a bit per outstanding one, `issued` its start.
  size_t slots = device.WritesInFlight();
  if (slots < 1) slots = 1;
  if (slots > kAdapterMaxWritesInFlight) slots = kAdapterMaxWritesInFlight;
  uint64_t busy = 0;
  std::chrono::steady_clock::time_point issued[kAdapterMaxWritesInFlight];
  const uint64_t all = slots == 64 ? ~uint64_t{0} : (uint64_t{1} << slots) - 1;
  // Takes back the records whose WRITE completed.
  auto reclaim = [&] {
    const uint64_t done = TakeWritesDone() & busy;
    for (size_t i = 0; done != 0 && i < slots; ++i) {
      if (!(done & (uint64_t{1} << i))) continue;
      WaitDone(io.writes[i]);  // the hook ran; the record is about to be done
      busy &= ~(uint64_t{1} << i);
    }
  };
  std::deque<Frame> frames;  // taken from the write queue, oldest first
  for (;;) {
    if (busy != 0) reclaim();
    // Every free record takes the next queued frame.
    while (busy != all) {
      if (frames.empty()) TakeFrames(&frames);
      if (frames.empty()) break;
      Frame f = std::move(frames.front());
      frames.pop_front();
      size_t slot = 0;
      while (busy & (uint64_t{1} << slot)) ++slot;
      os::AdapterIo& w = io.writes[slot];
      w.Reset();
      busy |= uint64_t{1} << slot;
      issued[slot] = std::chrono::steady_clock::now();
      const uint32_t r = device.WriteFrame(f.data.get(), f.length, &w);
      if (r != os::kAdapterOk && r != os::kAdapterIoPending) return;
      if (direct) {
        // Issued: a direct WRITE may follow it now.
        std::lock_guard<std::mutex> g(m_);
        if (pump_held_ != 0) --pump_held_;
      }
    }
    // While a WRITE is outstanding the wait is bounded by the oldest one's
    // time limit. A device that takes one WRITE at a time is waited on for
    // that WRITE alone, as the pump always did there; with several, their
    // completions wake the pump only when it needs a record.
    // The direct WRITE (a caller's) is watched alike.
    unsigned mask = kFlagControl | kFlagRead | kFlagWriteQueued;
    uint32_t timeout = os::kInfinite;
    size_t wanted = 1;
    std::chrono::steady_clock::time_point direct_at;
    const bool direct_out = direct && DirectWriteOutstanding(&direct_at);
    if (busy != 0 || direct_out) {
      auto oldest = direct_out ? direct_at : std::chrono::steady_clock::time_point::max();
      for (size_t i = 0; i < slots; ++i) {
        if ((busy & (uint64_t{1} << i)) && issued[i] < oldest) oldest = issued[i];
      }
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - oldest).count();
      timeout = waited >= kAdapterWriteWaitMs ? 0 : kAdapterWriteWaitMs - static_cast<uint32_t>(waited);
    } else if (direct) {
      // A caller's WRITE does not wake the pump: one issued while it sleeps
      // is looked at within this bound (an idle link wakes once in it).
      timeout = kAdapterWriteWaitMs;
    }
    if (busy != 0) {
      if (slots == 1) {
        mask = kFlagWrite;
      } else if (busy == all) {
        // All records out: wake once half of them are back, not per frame.
        mask = kFlagControl | kFlagRead | kFlagWrite;
        wanted = slots / 2;
      }
    }
    switch (WaitFor(cycle, mask, timeout, wanted)) {
      case Wake::kStop:
        return;
      case Wake::kTimeout: {
        reclaim();
        const auto now = std::chrono::steady_clock::now();
        bool late = direct && DirectWriteOutstanding(&direct_at) &&
                    now - direct_at >= std::chrono::milliseconds(kAdapterWriteWaitMs);
        for (size_t i = 0; i < slots && !late; ++i) {
          late = (busy & (uint64_t{1} << i)) && now - issued[i] >= std::chrono::milliseconds(kAdapterWriteWaitMs);
        }
        if (late) {
          env.ShowMessageBox(kTextWriteTimeout);
          return;
        }
        break;
      }
      case Wake::kControlDone:
      case Wake::kWriteQueued:
      case Wake::kWriteDone:
        break;
      case Wake::kReadDone: {
        // The completed READs in the order they were sent.
        unsigned tunnelled_now = 0;
        reads_done |= TakeReadsDone(&tunnelled_now);
        tunnelled |= tunnelled_now;
        while (reads_done & (1u << reading)) {
          reads_done &= ~(1u << reading);
          const bool in_hook = (tunnelled & (1u << reading)) != 0;
          tunnelled &= ~(1u << reading);
          os::AdapterIo& done = io.reads[reading];
          WaitDone(done);  // the hook ran; the record is about to be done
          const size_t bytes = done.bytes();
          if (done.error() != os::kAdapterOk || bytes < 4) return;
          if (!link->pumping() || !RunningAdapterLink().Holds(link.get())) return;
          // The record goes out again before this batch is handled (unless
          // its hook tunnelled it), into the spare buffer, so the device
          // fills it while the frames here are classified and tunnelled.
          const size_t batch = buffer_of[reading];
          buffer_of[reading] = spare;
          spare = batch;
          const bool again = issue_read(reading);
          if (!in_hook) {
            const std::vector<uint8_t>& got = read_buffers_[batch];
            HandleBatch(link, writer, got.data(), bytes < got.size() ? bytes : got.size());
            if (hooks) PumpBatchDone();
          }
          reading = (reading + 1) % reads;
          if (!again) return;
        }
        break;
      }
    }
  }
}

// ---- Stopping and the session's seam ----

void StopAdapterLink() {
  if (std::shared_ptr<PlatformVpn> link = RunningAdapterLink().Take()) link->Stop();
}

namespace {

class AdapterLinkSink : public AdapterSink {
 public:
  explicit AdapterLinkSink(std::shared_ptr<AdapterLinkEnv> env) : env_(std::move(env)) {}
  void StartAdapter() override { PlatformVpn::StartLink(env_); }
  bool IsReady() override {
    std::shared_ptr<PlatformVpn> link = RunningAdapterLink().Get();
    return link && link->pumping();
  }
  void WritePacket(const uint8_t* packet, size_t length) override {
    std::shared_ptr<PlatformVpn> link = RunningAdapterLink().Get();
    if (!link || !link->pumping()) return;
    // Back-pressure: while the link's queue is above its mark the session's
    // reader waits (for a while at most), so the tunnel's link fills and
    // slows the sender rather than frames piling up here.
    link->WaitForRoom(kAdapterBackPressureWaitMs);
    // The packet goes straight to the I/O thread, whose full write queue
    // holds this thread too.
    if (std::shared_ptr<AdapterWriter> writer = link->writer()) writer->WriteTunnelPacket(packet, length);
  }

 private:
  const std::shared_ptr<AdapterLinkEnv> env_;
};

}  // namespace

std::shared_ptr<AdapterSink> MakeAdapterLinkSink(std::shared_ptr<AdapterLinkEnv> env) {
  return std::make_shared<AdapterLinkSink>(std::move(env));
}

}  // namespace zr
