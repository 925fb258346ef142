// The user-mode system around the miniport, NDIS's side: driver
// registration, adapters and their states, attributes, OID requests, sends
// and their completions, receive and status indications (the I/O manager's
// side, the control device and its IRPs, is io_manager.cc).
//
// Adapter states follow NDIS: initialised (paused) -> restarting -> running
// -> pausing -> paused ... -> halted. A receive indication is accepted only
// from a running adapter at full power.
//
// g_sys_mu guards the tables below; it is released before any driver routine
// or caller callback runs.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kernel.h"
#include "system_internal.h"

namespace zr::ndis {

// Plays NDIS to a miniport driver: one half holds the calls that load the driver, add adapters and
// send frames, the other the NdisM entry points through which the driver answers. LoadDriver runs
// the driver's entry routine, which registers its handlers into g_chars, and the later calls go
// out through that table. An adapter's address is the handle the driver receives, and the context
// the driver sets during initialisation is what its other adapter handlers get back. Sent lists
// stay in g_sent until the driver completes them, while received frames and status go to the
// installed sinks. Breaches of the rules are recorded through Violation, often without stopping
// the call.
std::mutex g_sys_mu;
DRIVER_OBJECT g_driver_object;

void RequirePassive(const char* what) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Violation(std::string(what) + " called above PASSIVE_LEVEL");
}

namespace {

// An adapter leaves kInitializing once: to kPaused when initialisation succeeds, or straight to
// kHalted when it fails. A failed restart falls back to kPaused.
enum class State { kInitializing, kPaused, kRestarting, kRunning, kPausing, kHalting, kHalted };

// The address of this object is the miniport handle, so it must not move while the driver runs.
// Halted adapters stay in g_adapters until UnloadDriver clears it, so their handles are still
// recognised and late calls are judged by state.
struct Adapter {
  AdapterId id = 0;
  std::string instance;
  // The driver's own pointer, taken from the registration attributes. It is null until those are
  // set, which is why initialisation is given the handle instead.
  NDIS_HANDLE context = nullptr;
  State state = State::kInitializing;
  bool low_power = false;
  bool registration_set = false;
  // NDIS_STATUS_PENDING means that MiniportInitializeEx has not returned yet. HaltAdapter acts
  // only when this is NDIS_STATUS_SUCCESS.
  NDIS_STATUS init_status = NDIS_STATUS_PENDING;
  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES reg{};
  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES gen{};
  bool general_set = false;
};

UNICODE_STRING g_registry_path;
// Only the address of this byte is used, as the driver handle given out at registration.
char g_driver_handle_storage;
bool g_loaded = false;
bool g_registered = false;
NDIS_MINIPORT_DRIVER_CHARACTERISTICS g_chars{};
std::map<AdapterId, std::shared_ptr<Adapter>> g_adapters;
// Not reset by an unload, so an id from an earlier load never names a newer adapter.
AdapterId g_next_adapter = 1;
std::function<void(AdapterId, const uint8_t*, size_t)> g_receive_sink;
std::function<void(AdapterId, NDIS_STATUS, const void*, size_t)> g_status_sink;
// The value is the adapter the list was sent through. An entry is added before the send handler
// runs and removed on completion, so what is left at halt or unload was never completed.
std::unordered_map<NET_BUFFER_LIST*, AdapterId> g_sent;  // lists handed to the driver
std::atomic<uint64_t> g_completed_sends{0};

Adapter* FromHandle(NDIS_HANDLE handle) { return static_cast<Adapter*>(handle); }

// Returns shared ownership, so the adapter outlives the lock even if the table is cleared
// meanwhile. Gives null for an unknown id.
std::shared_ptr<Adapter> Find(AdapterId id) {
  std::lock_guard<std::mutex> lock(g_sys_mu);
  auto it = g_adapters.find(id);
  return it == g_adapters.end() ? nullptr : it->second;
}

// Compares addresses without reading through the handle, so a bad one can be refused before
// FromHandle's result is dereferenced.
bool KnownHandle(NDIS_HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_sys_mu);
  for (auto& [id, a] : g_adapters) {
    if (a.get() == handle) return true;
  }
  return false;
}

void SetState(Adapter* a, State s) {
  std::lock_guard<std::mutex> lock(g_sys_mu);
  a->state = s;
}

// Runs without g_sys_mu because the driver calls NdisMSetMiniportAttributes from inside the
// handler, and that takes the same non-recursive mutex. With restart set the adapter goes on to
// running, but the value returned is still the initialisation status.
NDIS_STATUS InitializeAndMaybeRestart(const std::shared_ptr<Adapter>& a, bool restart) {
  NDIS_MINIPORT_INIT_PARAMETERS init{};
  init.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  init.Header.Revision = 1;
  init.Header.Size = sizeof init;
  NDIS_STATUS status = g_chars.InitializeHandlerEx(a.get(), nullptr, &init);
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    a->init_status = status;
  }
  if (status == NDIS_STATUS_SUCCESS) {
    if (!a->registration_set || !a->general_set)
      Violation("MiniportInitializeEx succeeded without both attribute sets");
    // Must come before the restart, since RestartAdapter refuses an adapter that is not paused.
    SetState(a.get(), State::kPaused);
    if (restart) RestartAdapter(a->id);
  } else {
    SetState(a.get(), State::kHalted);
  }
  return status;
}

constexpr USHORT kMdlUnmappable = 0x8000;

// The MDLs point into bytes and at one another, so neither vector may be resized once the chain is
// linked.
struct SentBuffer {
  std::vector<uint8_t> bytes;
  std::vector<MDL> mdls;
};

// A list built by the layer: the NBL, its NBs and their data, one allocation.
struct SentList {
  // The driver gets the address of this member. Its ProtocolReserved[0] points back to the whole
  // SentList, which completion or unload uses to delete the allocation.
  NET_BUFFER_LIST nbl{};
  std::vector<NET_BUFFER> nbs;
  std::vector<SentBuffer> buffers;
};

}  // namespace

// The instance key of an adapter handle (kernel.cc's configuration calls).
std::string InstanceOfMiniportHandle(NDIS_HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_sys_mu);
  for (auto& [id, a] : g_adapters) {
    if (a.get() == handle) return a->instance;
  }
  return "";
}

// ---------------------------------------------------------------- driver lifecycle

NTSTATUS LoadDriver(DriverEntryFn entry) {
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    // A second load is refused while one is in force. The flag goes up before the entry routine
    // runs, and is cleared again if that routine fails so that a later load can be tried.
    if (g_loaded) return STATUS_UNSUCCESSFUL;
    std::memset(&g_driver_object, 0, sizeof g_driver_object);
    g_registered = false;
    g_loaded = true;
  }
  // Static because the global g_registry_path keeps pointing at it after this function returns.
  static WCHAR path[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\zreth";
  g_registry_path.Buffer = path;
  // Lengths are in bytes and Length leaves out the two-byte terminator: a three-character path
  // would give Length 6 and MaximumLength 8.
  g_registry_path.Length = sizeof path - 2;
  g_registry_path.MaximumLength = sizeof path;
  NTSTATUS status = entry(&g_driver_object, &g_registry_path);
  if (!NT_SUCCESS(status)) {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    g_loaded = false;
  }
  return status;
}

bool DriverLoaded() {
  std::lock_guard<std::mutex> lock(g_sys_mu);
  return g_loaded;
}

void UnloadDriver() {
  std::vector<AdapterId> ids;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    if (!g_loaded) return;
    for (auto& [id, a] : g_adapters) {
      // Ids are collected first because pausing and halting take g_sys_mu themselves and call the
      // driver, so neither can run inside this locked loop.
      if (a->state != State::kHalted) ids.push_back(id);
    }
  }
  for (AdapterId id : ids) {
    auto a = Find(id);
    if (a->state == State::kRunning) PauseAdapter(id);
    HaltAdapter(id);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    // The threads are taken out under the lock but joined outside it, so one that needs g_sys_mu
    // can still finish. Joining here ends every collected deferred close before the unload handler
    // runs.
    threads.swap(g_close_threads);
  }
  for (auto& t : threads) t.join();
  // The handler is expected to call NdisMDeregisterMiniportDriver, which clears g_registered; the
  // next line tests just that.
  if (g_registered && g_chars.UnloadHandler != nullptr) g_chars.UnloadHandler(&g_driver_object);
  if (g_registered) Violation("driver unloaded without deregistering the miniport driver");
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    g_loaded = false;
    g_registered = false;
    g_adapters.clear();
    for (auto& [name, d] : g_devices) {
      if (d->registered) Violation("driver unloaded with device " + name + " still registered");
    }
    g_devices.clear();
    if (!g_sent.empty()) Violation("driver unloaded with sent lists never completed");
    // Lists the driver kept are freed here after being reported. The map still holds their
    // addresses, so it is cleared right after and no key is followed again.
    for (auto& [nbl, owner] : g_sent) delete static_cast<SentList*>(nbl->ProtocolReserved[0]);
    g_sent.clear();
  }
  // Counted last, after the unload handler has had its chance to release what the driver holds.
  for (auto& [kind, n] : LiveObjects()) {
    Violation("leaked at unload: " + std::to_string(n) + " x " + kind);
  }
}

// ---------------------------------------------------------------- adapters

NDIS_STATUS AddAdapter(const std::string& instance, AdapterId* id) {
  auto a = std::make_shared<Adapter>();
  bool loaded;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    a->id = g_next_adapter++;
    a->instance = instance;
    g_adapters[a->id] = a;
    loaded = g_loaded && g_registered;
  }
  *id = a->id;
  // With no driver registered the adapter waits in kInitializing, and NdisMRegisterMiniportDriver
  // later initialises and restarts it. Otherwise it is initialised at once and left paused, so the
  // caller must call RestartAdapter.
  if (!loaded) return NDIS_STATUS_PENDING;
  return InitializeAndMaybeRestart(a, false);
}

NDIS_STATUS AdapterInitStatus(AdapterId id) {
  auto a = Find(id);
  return a ? a->init_status : NDIS_STATUS_FAILURE;
}

NDIS_STATUS RestartAdapter(AdapterId id) {
  auto a = Find(id);
  if (!a || a->state != State::kPaused) return NDIS_STATUS_FAILURE;
  // While the handler runs the adapter is not yet kRunning, so a receive indication made from
  // inside it is a violation, whereas a status indication is accepted.
  SetState(a.get(), State::kRestarting);
  NDIS_MINIPORT_RESTART_PARAMETERS p{};
  p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p.Header.Revision = 1;
  p.Header.Size = sizeof p;
  NDIS_STATUS status = g_chars.RestartHandler(a->context, &p);
  SetState(a.get(), status == NDIS_STATUS_SUCCESS ? State::kRunning : State::kPaused);
  return status;
}

NDIS_STATUS PauseAdapter(AdapterId id) {
  auto a = Find(id);
  if (!a || a->state != State::kRunning) return NDIS_STATUS_FAILURE;
  // Set before the handler is called, so receive indications are refused from the start of the
  // pause and not just from its end.
  SetState(a.get(), State::kPausing);
  NDIS_MINIPORT_PAUSE_PARAMETERS p{};
  p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p.Header.Revision = 1;
  p.Header.Size = sizeof p;
  NDIS_STATUS status = g_chars.PauseHandler(a->context, &p);
  // A pending pause is not waited for: it is recorded, and the adapter still becomes paused.
  if (status != NDIS_STATUS_SUCCESS) Violation("MiniportPause did not complete at once");
  SetState(a.get(), State::kPaused);
  return status;
}

void HaltAdapter(AdapterId id) {
  auto a = Find(id);
  // Does nothing for an unknown or already halted adapter, or for one whose initialisation has not
  // succeeded, since the driver then has nothing to halt.
  if (!a || a->state == State::kHalted || a->init_status != NDIS_STATUS_SUCCESS) return;
  if (a->state == State::kRunning) Violation("test error: halting a running adapter (NDIS pauses first)");
  SetState(a.get(), State::kHalting);
  g_chars.HaltHandlerEx(a->context, NdisHaltDeviceDisabled);
  SetState(a.get(), State::kHalted);
  std::lock_guard<std::mutex> lock(g_sys_mu);
  // Looked at after the halt handler has returned, so lists completed during the halt are already
  // gone from g_sent.
  for (auto& [nbl, owner] : g_sent) {
    if (owner == id) Violation("adapter halted with sent lists never completed");
  }
}

void SurpriseRemoveAdapter(AdapterId id) {
  auto a = Find(id);
  if (!a) return;
  NET_DEVICE_PNP_EVENT event{};
  event.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  event.Header.Revision = 1;
  event.Header.Size = sizeof event;
  // Only notifies the driver. The adapter's state does not change, so the caller still has to
  // pause and halt it.
  event.DevicePnPEvent = NdisDevicePnPEventSurpriseRemoved;
  g_chars.DevicePnPEventNotifyHandler(a->context, &event);
}

NDIS_STATUS ResetAdapter(AdapterId id) {
  auto a = Find(id);
  if (!a) return NDIS_STATUS_FAILURE;
  BOOLEAN addressing = FALSE;
  return g_chars.ResetHandlerEx(a->context, &addressing);
}

bool AdapterAttributes(AdapterId id, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* out,
                       NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES* reg) {
  auto a = Find(id);
  if (!a || !a->general_set) return false;
  std::lock_guard<std::mutex> lock(g_sys_mu);
  *out = a->gen;
  if (reg != nullptr) *reg = a->reg;
  return true;
}

NDIS_STATUS OidRequest(AdapterId id, NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG length, ULONG* done,
                       ULONG* needed) {
  auto a = Find(id);
  if (!a) return NDIS_STATUS_FAILURE;
  NDIS_OID_REQUEST request{};
  request.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  request.Header.Revision = 1;
  request.Header.Size = sizeof request;
  request.RequestType = type;
  // The query and set forms share one union and begin with the same fields, so filling the query
  // form serves set requests too. The byte count is then read through the form that matches the
  // request type.
  request.DATA.QUERY_INFORMATION.Oid = oid;
  request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
  request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
  NDIS_STATUS status = g_chars.OidRequestHandler(a->context, &request);
  if (status == NDIS_STATUS_PENDING) Violation("OID request pended (the driver completes every request at once)");
  ULONG written = request.DATA.QUERY_INFORMATION.BytesWritten;
  if (type == NdisRequestSetInformation) written = request.DATA.SET_INFORMATION.BytesRead;
  // A success that reports 6 bytes for a 4-byte buffer is a violation. A query of
  // OID_PNP_QUERY_POWER is exempt and may report more than its length.
  if (status == NDIS_STATUS_SUCCESS && written > length &&
      !(type == NdisRequestQueryInformation && oid == OID_PNP_QUERY_POWER)) {
    Violation("OID request reported more bytes than its buffer holds");
  }
  if (done != nullptr) *done = written;
  if (needed != nullptr) *needed = request.DATA.QUERY_INFORMATION.BytesNeeded;
  return status;
}

NDIS_STATUS SetPower(AdapterId id, ULONG device_state) {
  auto a = Find(id);
  if (!a) return NDIS_STATUS_FAILURE;
  ULONG value = device_state;
  NDIS_STATUS status = OidRequest(id, NdisRequestSetInformation, OID_PNP_SET_POWER, &value, 4, nullptr, nullptr);
  if (status == NDIS_STATUS_SUCCESS) {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    // Changes only after the driver has accepted the request. Any state but D0 makes receive
    // indications violations, even on a running adapter, until a later request for D0 succeeds.
    a->low_power = device_state != NdisDeviceStateD0;
  }
  return status;
}

// ---------------------------------------------------------------- sends

namespace {

SentList* BuildList(const std::vector<Frame>& frames, const SendOptions& o) {
  auto* list = new SentList();
  // Both vectors get their final size here, because the loop stores pointers to their elements.
  list->nbs.resize(frames.size());
  list->buffers.resize(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SentBuffer& b = list->buffers[i];
    // The lead is filler ahead of the frame that the driver must skip by the net buffer's offset;
    // ignoring the offset would yield 0xEE bytes instead of frame data.
    b.bytes.assign(o.lead, 0xEE);
    b.bytes.insert(b.bytes.end(), frames[i].begin(), frames[i].end());
    // An mdl_size of 0 puts everything into one MDL; the minimum of 1 avoids dividing by zero when
    // lead and frame are both empty. For example, a lead of 40, a frame of 60 and an mdl_size of
    // 32 give 100 bytes and (100 + 31) / 32 = 4 MDLs of 32, 32, 32 and 4 bytes.
    size_t piece = o.mdl_size ? o.mdl_size : std::max<size_t>(b.bytes.size(), 1);
    size_t count = std::max<size_t>(1, (b.bytes.size() + piece - 1) / piece);
    b.mdls.resize(count);
    for (size_t m = 0; m < count; ++m) {
      MDL& mdl = b.mdls[m];
      size_t start = m * piece;
      mdl.StartVa = b.bytes.data() + std::min(start, b.bytes.size());
      mdl.ByteCount = static_cast<ULONG>(std::min(piece, b.bytes.size() - std::min(start, b.bytes.size())));
      // Sent data arrives unmapped: the driver maps it.
      mdl.MdlFlags = o.unmappable ? kMdlUnmappable : 0;
      mdl.Next = m + 1 < count ? &b.mdls[m + 1] : nullptr;
    }
    NET_BUFFER& nb = list->nbs[i];
    nb.MdlChain = &b.mdls[0];
    // The offset is counted from the chain's start: find its MDL.
    size_t skip = o.lead;
    // With a lead of 40 and 32-byte MDLs, the walk passes the first MDL and stops in the second at
    // offset 8, while DataOffset stays 40. The walk never leaves the last MDL, so an empty frame
    // can end with its offset at that MDL's end.
    size_t m = 0;
    while (m + 1 < count && skip >= b.mdls[m].ByteCount) skip -= b.mdls[m++].ByteCount;
    nb.CurrentMdl = &b.mdls[m];
    nb.CurrentMdlOffset = static_cast<ULONG>(skip);
    nb.DataOffset = static_cast<ULONG>(o.lead);
    nb.DataLength = static_cast<ULONG>(frames[i].size());
    nb.Next = i + 1 < frames.size() ? &list->nbs[i + 1] : nullptr;
  }
  list->nbl.FirstNetBuffer = frames.empty() ? nullptr : &list->nbs[0];
  // Serves as a marker: a list that comes back still pending was completed without the driver
  // setting a status.
  list->nbl.Status = NDIS_STATUS_PENDING;
  list->nbl.ProtocolReserved[0] = list;
  return list;
}

}  // namespace

void SendLists(AdapterId id, const std::vector<std::vector<Frame>>& lists, const SendOptions& options) {
  auto a = Find(id);
  if (!a || lists.empty()) return;
  std::vector<SentList*> built;
  for (const auto& frames : lists) built.push_back(BuildList(frames, options));
  // Links the lists into one chain, so the driver gets them all in a single call.
  for (size_t i = 0; i + 1 < built.size(); ++i) built[i]->nbl.Next = &built[i + 1]->nbl;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    // Entered before the handler is called because the driver may complete a list inside that
    // call, and completion looks it up here.
    for (SentList* l : built) g_sent[&l->nbl] = id;
  }
  KIRQL old = KeGetCurrentIrql();
  if (options.dispatch_level) SetIrql(DISPATCH_LEVEL);
  // Lists completed during this call are already deleted when it returns, so nothing in built may
  // be touched afterwards.
  g_chars.SendNetBufferListsHandler(a->context, &built[0]->nbl, 0,
                                    options.dispatch_level ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0);
  // The level expected without dispatch_level is PASSIVE_LEVEL, so callers must start there. The
  // old level is restored below even when the driver left another one.
  if (KeGetCurrentIrql() != (options.dispatch_level ? DISPATCH_LEVEL : PASSIVE_LEVEL)) {
    Violation("the send handler returned at another IRQL than it was called at");
  }
  SetIrql(old);
}

void SendFrame(AdapterId id, const Frame& frame, bool dispatch_level) {
  SendOptions o;
  o.dispatch_level = dispatch_level;
  SendLists(id, {{frame}}, o);
}

size_t OutstandingSends() {
  std::lock_guard<std::mutex> lock(g_sys_mu);
  return g_sent.size();
}

uint64_t CompletedSends() { return g_completed_sends.load(); }

void SetReceiveSink(std::function<void(AdapterId, const uint8_t*, size_t)> sink) {
  std::lock_guard<std::mutex> lock(g_sys_mu);
  g_receive_sink = std::move(sink);
}

void SetStatusSink(std::function<void(AdapterId, NDIS_STATUS, const void*, size_t)> sink) {
  std::lock_guard<std::mutex> lock(g_sys_mu);
  g_status_sink = std::move(sink);
}

}  // namespace zr::ndis

using namespace zr::ndis;

extern "C" {

// ---------------------------------------------------------------- miniport driver

NDIS_STATUS NTAPI NdisMRegisterMiniportDriver(PDRIVER_OBJECT driver, PUNICODE_STRING, NDIS_HANDLE,
                                              PNDIS_MINIPORT_DRIVER_CHARACTERISTICS chars, PNDIS_HANDLE handle) {
  RequirePassive("NdisMRegisterMiniportDriver");
  if (driver != &g_driver_object) Violation("NdisMRegisterMiniportDriver with a foreign driver object");
  if (chars->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS ||
      chars->Header.Revision != NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 ||
      chars->Header.Size < sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS) || chars->MajorNdisVersion != 6) {
    Violation("NdisMRegisterMiniportDriver with malformed characteristics");
    return NDIS_STATUS_FAILURE;
  }
  if (!chars->InitializeHandlerEx || !chars->HaltHandlerEx || !chars->PauseHandler || !chars->RestartHandler ||
      !chars->OidRequestHandler || !chars->SendNetBufferListsHandler || !chars->ReturnNetBufferListsHandler ||
      !chars->CancelSendHandler || !chars->DevicePnPEventNotifyHandler || !chars->ShutdownHandlerEx ||
      !chars->CancelOidRequestHandler || !chars->UnloadHandler) {
    Violation("NdisMRegisterMiniportDriver with a required handler missing");
    return NDIS_STATUS_FAILURE;
  }
  std::vector<std::shared_ptr<Adapter>> waiting;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    g_chars = *chars;
    g_registered = true;
    for (auto& [id, a] : g_adapters) {
      // Picks the adapters added before the driver registered. They are only gathered here and are
      // initialised after the lock is released, since that calls the driver.
      if (a->state == State::kInitializing && a->init_status == NDIS_STATUS_PENDING) waiting.push_back(a);
    }
  }
  *handle = &g_driver_handle_storage;
  CountObject("miniport driver registration", 1);
  // This handler is optional, unlike those checked above, and a failure is recorded without
  // undoing the registration.
  if (chars->SetOptionsHandler != nullptr &&
      chars->SetOptionsHandler(&g_driver_handle_storage, nullptr) != NDIS_STATUS_SUCCESS) {
    Violation("MiniportSetOptions failed");
  }
  // Devices that were already present start now, before registration returns.
  for (auto& a : waiting) InitializeAndMaybeRestart(a, true);
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisMDeregisterMiniportDriver(NDIS_HANDLE handle) {
  // Refusing a repeated call keeps the registration count from being lowered twice.
  if (handle != &g_driver_handle_storage || !g_registered) {
    Violation("NdisMDeregisterMiniportDriver of a driver not registered");
    return;
  }
  g_registered = false;
  CountObject("miniport driver registration", -1);
}

NDIS_STATUS NTAPI NdisMSetMiniportAttributes(NDIS_HANDLE handle, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes) {
  Adapter* a = FromHandle(handle);
  if (!KnownHandle(handle)) {
    Violation("NdisMSetMiniportAttributes with an unknown adapter handle");
    return NDIS_STATUS_FAILURE;
  }
  if (attributes == nullptr) return NDIS_STATUS_INVALID_DATA;
  // Each attribute structure begins with the same header, so it can be read through any member of
  // the union to learn which one was passed.
  const NDIS_OBJECT_HEADER& h = attributes->RegistrationAttributes.Header;
  std::lock_guard<std::mutex> lock(g_sys_mu);
  if (a->state != State::kInitializing) {
    Violation("NdisMSetMiniportAttributes outside MiniportInitializeEx");
    return NDIS_STATUS_FAILURE;
  }
  if (h.Type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES && h.Revision == 1 &&
      h.Size >= sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)) {
    a->reg = attributes->RegistrationAttributes;
    // From here on this is the context given to the adapter's handlers, in place of the handle.
    a->context = a->reg.MiniportAdapterContext;
    a->registration_set = true;
    return NDIS_STATUS_SUCCESS;
  }
  if (h.Type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES && h.Revision == 1 &&
      h.Size >= sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES)) {
    if (!a->registration_set) {
      Violation("general attributes set before the registration attributes");
      return NDIS_STATUS_FAILURE;
    }
    a->gen = attributes->GeneralAttributes;
    a->general_set = true;
    return NDIS_STATUS_SUCCESS;
  }
  // An unknown type, another revision or a size that is too small is answered with a status alone
  // and is not recorded as a violation.
  return NDIS_STATUS_INVALID_DATA;
}

// ---------------------------------------------------------------- indications

VOID NTAPI NdisMSendNetBufferListsComplete(NDIS_HANDLE handle, PNET_BUFFER_LIST lists, ULONG flags) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql > DISPATCH_LEVEL) Violation("send completion above DISPATCH_LEVEL");
  // Checked both ways: the flag without DISPATCH_LEVEL is as wrong as DISPATCH_LEVEL without the
  // flag.
  if (((flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0) != (irql == DISPATCH_LEVEL)) {
    Violation("send completion flag does not match the IRQL");
  }
  if (LocksHeldByThisThread() != 0) Violation("send completion while holding a driver lock");
  Adapter* a = FromHandle(handle);
  std::vector<SentList*> done;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr; nbl = nbl->Next) {
      auto it = g_sent.find(nbl);
      // The walk ends here because a list not in the table may already be freed, so its Next and
      // its back pointer cannot be read.
      if (it == g_sent.end()) {
        Violation("a sent list completed twice (or never sent)");
        break;
      }
      auto owner = g_adapters.find(it->second);
      if (owner == g_adapters.end() || owner->second.get() != a) {
        Violation("a sent list completed through another adapter");
      }
      // Removed even when the wrong adapter completed it, so one mistake is not reported again at
      // halt. Deletion waits until the walk is over because the loop still reads nbl->Next.
      g_sent.erase(it);
      done.push_back(static_cast<SentList*>(nbl->ProtocolReserved[0]));
    }
  }
  for (SentList* l : done) {
    if (l->nbl.Status == NDIS_STATUS_PENDING) Violation("a sent list completed without a status");
    delete l;
    ++g_completed_sends;
  }
}

VOID NTAPI NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE handle, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER, ULONG count,
                                              ULONG flags) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql > DISPATCH_LEVEL) Violation("receive indication above DISPATCH_LEVEL");
  if (((flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) != 0) != (irql == DISPATCH_LEVEL)) {
    Violation("receive indication flag does not match the IRQL");
  }
  Adapter* a = FromHandle(handle);
  std::function<void(AdapterId, const uint8_t*, size_t)> sink;
  {
    // One look at the tables per indication (a WRITE's frame comes this way).
    std::lock_guard<std::mutex> lock(g_sys_mu);
    bool known = false;
    for (auto& [id, adapter] : g_adapters) known = known || adapter.get() == a;
    if (!known) {
      Violation("receive indication with an unknown adapter handle");
      return;
    }
    if (a->state != State::kRunning || a->low_power) {
      Violation("receive indication while the adapter is not running at full power");
      return;
    }
    // Copied under the lock and called after it is released, so the sink may call back into this
    // layer, and replacing the sink does not disturb an indication in progress.
    sink = g_receive_sink;
  }
  ULONG n = 0;
  for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr; nbl = nbl->Next, ++n) {
    if (nbl->SourceHandle != handle) Violation("received list without the adapter as its source");
    for (NET_BUFFER* nb = nbl->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
      // A net buffer within one MDL goes to the sink as it lies; one spread
      // over several is gathered into this thread's scratch first.
      thread_local std::vector<uint8_t> gathered;
      const uint8_t* bytes = nullptr;
      size_t have = 0;
      ULONG offset = nb->CurrentMdlOffset;
      for (MDL* mdl = nb->CurrentMdl; mdl != nullptr && have < nb->DataLength; mdl = mdl->Next) {
        auto* va = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        // An MDL that cannot be mapped, or an offset past its end, stops the gathering. The
        // shortfall is then recorded, and the sink still gets the bytes collected so far.
        if (va == nullptr || offset > mdl->ByteCount) break;
        size_t take = std::min<size_t>(mdl->ByteCount - offset, nb->DataLength - have);
        // True when this first piece holds the whole net buffer, so no copy is needed. With a data
        // length of 100, an offset of 10 and two 64-byte MDLs, the pieces are 54 and 46 bytes and
        // both are gathered.
        if (have == 0 && take == nb->DataLength) {
          bytes = va + offset;
        } else {
          if (have == 0) gathered.clear();
          gathered.insert(gathered.end(), va + offset, va + offset + take);
          bytes = gathered.data();
        }
        have += take;
        // The offset applies to the first MDL only; later ones are read from their start.
        offset = 0;
      }
      if (have != nb->DataLength) Violation("received net buffer shorter than its data length");
      // The bytes lie in the driver's memory or in reused scratch, so a sink must copy what it
      // wants to keep before it returns.
      if (sink) sink(a->id, bytes, have);
    }
  }
  if (n != count) Violation("receive indication count does not match the chain");
  if (!(flags & NDIS_RECEIVE_FLAGS_RESOURCES)) {
    // Without the resources flag the lists come back through the return handler.
    g_chars.ReturnNetBufferListsHandler(a->context, lists,
                                        irql == DISPATCH_LEVEL ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0);
  }
}

VOID NTAPI NdisMIndicateStatusEx(NDIS_HANDLE handle, PNDIS_STATUS_INDICATION indication) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Violation("status indication above DISPATCH_LEVEL");
  if (!KnownHandle(handle)) {
    Violation("status indication with an unknown adapter handle");
    return;
  }
  if (indication->Header.Type != NDIS_OBJECT_TYPE_STATUS_INDICATION || indication->Header.Revision != 1 ||
      indication->SourceHandle != handle) {
    Violation("malformed status indication");
    return;
  }
  // The mismatch is recorded, but the indication still reaches the sink with the size the driver
  // gave.
  if (indication->StatusCode == NDIS_STATUS_LINK_STATE && indication->StatusBufferSize != sizeof(NDIS_LINK_STATE)) {
    Violation("link-state indication of the wrong size");
  }
  Adapter* a = FromHandle(handle);
  std::function<void(AdapterId, NDIS_STATUS, const void*, size_t)> sink;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    // Looser than the receive check: paused, restarting and low-power adapters may still report
    // status, such as a link change.
    if (a->state == State::kHalted || a->state == State::kInitializing) {
      Violation("status indication from an adapter that is not initialised");
      return;
    }
    sink = g_status_sink;
  }
  if (sink) sink(a->id, indication->StatusCode, indication->StatusBuffer, indication->StatusBufferSize);
}

}  // extern "C"
