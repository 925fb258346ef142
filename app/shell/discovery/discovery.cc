// Starting and stopping discovery runs, the run's shared state, the report
// sink, the UUIDs and the share opener's gate (see discovery.h and
// discovery_run.h).
#include "shell/discovery/discovery.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "engine/adapter/adapter_link.h"
#include "engine/core/net.h"
#include "engine/core/random.h"
#include "engine/core/text.h"
#include "engine/proto/tunnel_addresses.h"
#include "shell/discovery/device_map.h"
#include "shell/discovery/discovery_run.h"
#include "shell/page/page_calls.h"
#include "zr/os/shell_open.h"

namespace zr {
namespace {

// Runs discovery from start to shut-down around one current run held in a slot. A start empties
// the device map for a fresh generation, puts the new run in the slot, cancels the one it
// displaced, then counts and starts two finder threads. Threads ask alive() before reporting, and
// the last worker to end takes its run out of the slot. A separate process-wide thread count
// outlives single runs, so a stop can also wait for threads of earlier runs. Where the report lock
// and the device map's lock are both needed, the report lock is taken first.
uint16_t NetPort(uint16_t port) {
  // The high byte goes first in memory whatever the host's byte order: 5353 is 0x14E9, stored as
  // 14 E9.
  const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  uint16_t out;
  std::memcpy(&out, bytes, sizeof(out));
  return out;
}

// Process-wide objects that threads may still use while the process exits:
// made once and never destroyed.
struct SinkHolder {
  std::mutex lock;
  DiscoveryReportSink sink;
};
SinkHolder& Sink() {
  static SinkHolder* holder = new SinkHolder();
  return *holder;
}

struct ThreadCount {
  std::mutex lock;
  std::condition_variable idle;
  int count = 0;
};
ThreadCount& Threads() {
  static ThreadCount* threads = new ThreadCount();
  return *threads;
}

std::mutex& StartLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::mutex& ReportLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::atomic<uint16_t> g_mdns_query_id{0};

// A value drawn uniformly from 0..max from the program's random source.
uint32_t RandomUpTo(uint32_t max) {
  const uint32_t range = max + 1;
  // The limit is a multiple of range, and draws at or above it are thrown away, so no remainder is
  // favoured. For max 32766 the range is 32767 and the limit 4294967292, which rejects just the
  // top four values. max must be below UINT32_MAX, or range wraps to 0 and the division fails.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % range;
  for (;;) {
    uint32_t v;
    RandomBytes(sizeof(v), &v);
    if (v < limit) return v % range;
  }
}

}  // namespace

DiscoveryConfig::DiscoveryConfig() {
  mdns_target = os::Ipv4Endpoint{Ipv4(224, 0, 0, 251), NetPort(5353)};
  wsd_target = os::Ipv4Endpoint{Ipv4(239, 255, 255, 250), NetPort(3702)};
}

std::string MakeUuid() {
  uint32_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = 2 * RandomUpTo(32766);
  // These two groups carry the fixed bits: 0x4000 to 0x4FFE keeps the version digit 4, and 0x8000
  // to 0xBFFE keeps the variant bits 10. The other groups reach at most 65532, so each prints as
  // exactly four digits.
  v[3] = 0x4000 + RandomUpTo(4094);
  v[4] = 0x8000 + RandomUpTo(16382);
  return FormatString("%04x%04x-%04x-%04x-%04x-%04x%04x%04x", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

const std::string& ClientUuid() {
  static const std::string* uuid = new std::string(MakeUuid());
  return *uuid;
}

// fetch_add returns the value before the addition, so adding 1 gives this caller its own id. The
// first is 1, and after 65535 the cast wraps to 0.
uint16_t NextMdnsQueryId() { return static_cast<uint16_t>(g_mdns_query_id.fetch_add(1) + 1); }

void SetDiscoveryReportSink(DiscoveryReportSink sink) {
  std::lock_guard<std::mutex> g(Sink().lock);
  Sink().sink = std::move(sink);
}

void SendDiscoveryReport(const std::string& text) {
  // The sink is copied so that it runs without the sink lock and may itself install another sink.
  // ReportDevices still holds the report lock during the call, so a sink must not call back into
  // ReportDevices.
  DiscoveryReportSink sink;
  {
    std::lock_guard<std::mutex> g(Sink().lock);
    sink = Sink().sink;
  }
  if (sink) {
    sink(text);
  } else {
    PageDiscoverResult(text);
  }
}

void DiscoveryThreadEnter() {
  std::lock_guard<std::mutex> g(Threads().lock);
  ++Threads().count;
}

void DiscoveryThreadLeave() {
  std::lock_guard<std::mutex> g(Threads().lock);
  if (--Threads().count == 0) Threads().idle.notify_all();
}

bool DiscoveryWaitIdle(uint32_t wait_ms) {
  std::unique_lock<std::mutex> g(Threads().lock);
  return Threads().idle.wait_for(g, std::chrono::milliseconds(wait_ms), [] { return Threads().count == 0; });
}

Slot<Wsd>& CurrentDiscoveryRun() {
  static Slot<Wsd>* slot = new Slot<Wsd>();
  return *slot;
}

// ---- the run's shared state ----

Wsd::Wsd(const DiscoveryConfig& config, uint64_t generation, uint32_t bind_address)
    : config_(config), generation_(generation), bind_address_(bind_address) {}

bool Wsd::alive() const {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (cancelled_) return false;
  }
  // The slot is asked after lock_ is released, so the two locks are not nested here. The answer
  // can be outdated as soon as it is returned; the generation check in the device map covers
  // additions made after that.
  return CurrentDiscoveryRun().Holds(this);
}

void Wsd::Cancel() {
  std::vector<std::shared_ptr<os::SocketField>> sockets;
  {
    std::lock_guard<std::mutex> g(lock_);
    cancelled_ = true;
    // The list is taken out under the lock and its sockets are cancelled after it, so threads that
    // wake can enter ForgetSocket without waiting for this loop.
    sockets.swap(sockets_);
  }
  wake_.notify_all();
  socket_->Cancel();
  for (auto& s : sockets) s->Cancel();
}

bool Wsd::Pause(uint64_t ms) {
  std::unique_lock<std::mutex> g(lock_);
  // The predicate absorbs spurious wake-ups and returns at once if the cancel came before the wait
  // began.
  wake_.wait_for(g, std::chrono::milliseconds(ms), [this] { return cancelled_; });
  return !cancelled_;
}

bool Wsd::RegisterSocket(const std::shared_ptr<os::SocketField>& field) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // The flag is tested and the socket added in one lock hold. A socket is therefore either in
    // the list that Cancel takes or cancelled below, never missed by both.
    if (!cancelled_) {
      sockets_.push_back(field);
      return true;
    }
  }
  field->Cancel();
  return false;
}

void Wsd::ForgetSocket(const std::shared_ptr<os::SocketField>& field) {
  field->Cancel();
  std::lock_guard<std::mutex> g(lock_);
  // After Cancel has swapped the list away the search finds nothing, which is harmless.
  for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
    if (*it == field) {
      sockets_.erase(it);
      break;
    }
  }
}

void Wsd::WorkerStarted() {
  DiscoveryThreadEnter();
  std::lock_guard<std::mutex> g(lock_);
  ++workers_;
}

void Wsd::WorkerEnded() {
  bool last = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    last = --workers_ == 0;
  }
  // ClearIf leaves the slot alone when a newer run already sits there. It comes before
  // DiscoveryThreadLeave, so a waiter that sees the count at zero does not find this finished run
  // still in the slot.
  if (last) CurrentDiscoveryRun().ClearIf(this);
  DiscoveryThreadLeave();
}

void Wsd::ReportDevices() {
  if (!alive()) return;
  // Built and posted in one step, so two threads' lists reach the page in
  // the order they were built and the last one shown is the newest.
  std::lock_guard<std::mutex> g(ReportLock());
  SendDiscoveryReport(TheDeviceMap().ReportText());
}

void Wsd::ReportDone() {
  if (alive()) SendDiscoveryReport("done");
}

bool Wsd::BindToTunnel(os::Socket& socket) {
  if (bind_address_ == 0) return false;
  uint32_t address = bind_address_;
  uint16_t port = 0;
  // The bind's outcome is not checked: without it the datagrams still go
  // out, by the interface named below.
  BindRandomPort(socket, &address, &port);
  socket.SetMulticastInterface(bind_address_);
  return true;
}

// ---- start, stop, share ----

bool StartLanDiscovery() { return StartLanDiscovery(DiscoveryConfig()); }

bool StartLanDiscovery(const DiscoveryConfig& config) {
  // Clearing the map and filling the slot must not interleave between two starts. Otherwise the
  // slot could end up with the run of the older generation, whose additions the map would all
  // refuse.
  std::lock_guard<std::mutex> serial(StartLock());
  const uint64_t generation = TheDeviceMap().Clear();
  uint32_t bind = 0;
  // The test is for presence, not value: an explicit 0 means unbound even while the adapter link
  // runs.
  if (config.bind_address) {
    bind = *config.bind_address;
  } else if (RunningAdapterLink().Get()) {
    bind = TunnelAddresses::Get().client;
  }
  auto run = std::make_shared<Wsd>(config, generation, bind);
  if (std::shared_ptr<Wsd> old = CurrentDiscoveryRun().Set(run)) old->Cancel();
  auto mdns = std::make_shared<mDns>(run);
  // Both finders are counted before either starts.
  run->WorkerStarted();
  run->WorkerStarted();
  // A thread that did not start will not report its own end, so it is counted out here. Without
  // that the run would stay in the slot and DiscoveryWaitIdle would run to its time limit. If only
  // this start fails, the count drops from 2 to 1 and the mDNS finder keeps the run current.
  if (CThread::Start(run) == 0) run->WorkerEnded();
  if (CThread::Start(mdns) == 0) run->WorkerEnded();
  return mdns->started() && run->started();
}

bool StopLanDiscovery(uint32_t wait_ms) {
  // Take empties the slot first, so alive() is already false for the run's threads before their
  // sockets are cancelled.
  if (std::shared_ptr<Wsd> run = CurrentDiscoveryRun().Take()) run->Cancel();
  return DiscoveryWaitIdle(wait_ms);
}

bool OpenDiscoveredShare(std::string_view host) {
  if (!IsIpv4Text(host)) return false;
  uint32_t address = 0;
  if (!os::ParseIpv4Address(std::string(host), &address) || !TheDeviceMap().Contains(address)) return false;
  // The share is opened by text rebuilt from the number that was looked up, not by the caller's
  // string.
  return os::OpenShare(os::FormatIpv4(address));
}

}  // namespace zr
