// The user-mode NDIS/WDM layer: what lets the zreth miniport run on Linux,
// and the face it shows to its callers (the driver host and the driver tests).
//
// The layer implements the routines of ndis.h (kernel.cc: IRQL, memory, MDLs,
// locks, lookaside lists, net buffers, configuration; system.cc: the miniport
// driver and its adapters, indications; io_manager.cc: the control device and
// its IRPs) and plays NDIS and the I/O manager towards the driver: it loads
// the driver, initialises, restarts, pauses and halts adapters, sends frames,
// issues OID
// requests, and opens the control device and sends it requests with buffered
// semantics. It checks what a driver verifier would and records every breach
// as a violation text: every IRP completed exactly once or pending, never with
// more information than its output buffer, never with a cancel routine set;
// no receive indication unless the adapter runs at full power; every sent list
// completed exactly once, with no driver lock held and the completion flag of
// the real IRQL; locks initialised before use and never taken recursively;
// nothing left per pool tag (and no other object) at unload.
//
// Threads: any thread may call in; the layer's own state sits behind one
// mutex that is never held while driver code runs. The emulated IRQL is per
// thread (PASSIVE_LEVEL unless a lock or the cancel spin lock raised it).
// Configuration lives in the file-backed registry's Net-class key
// (ConfigKeyPath), through two small functions of config.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "ndis.h"

namespace zr::ndis {

using DriverEntryFn = NTSTATUS(NTAPI*)(PDRIVER_OBJECT, PUNICODE_STRING);
using AdapterId = int;

// "SYSTEM\CurrentControlSet\Control\Class\{4d36e972-...}" and one instance under it.
extern const char kNetClassKey[];
std::string ConfigKeyPath(const std::string& instance);

// ---- verifier
std::vector<std::string> Violations();
void ClearViolations();
// Objects the driver still owns, by kind ("pool TENZ", "MDL", "NBL pool TENZ", ...).
std::map<std::string, long> LiveObjects();

// ---- driver lifecycle
// Runs the driver's entry. Adapters added before this are initialised and
// restarted from inside the driver's registration call, as NDIS may do.
NTSTATUS LoadDriver(DriverEntryFn entry);
// Halts every adapter left, runs the driver's unload and checks for leaks.
void UnloadDriver();
bool DriverLoaded();

// ---- adapters
// Creates an adapter whose configuration is the Net-class instance `instance`
// ("0000"...). Loaded driver: initialises it (not restarted) and returns the
// driver's status. Before load: NDIS_STATUS_PENDING (done at load).
NDIS_STATUS AddAdapter(const std::string& instance, AdapterId* id);
NDIS_STATUS AdapterInitStatus(AdapterId id);
NDIS_STATUS RestartAdapter(AdapterId id);
NDIS_STATUS PauseAdapter(AdapterId id);
void HaltAdapter(AdapterId id);
void SurpriseRemoveAdapter(AdapterId id);
NDIS_STATUS ResetAdapter(AdapterId id);
// General attributes the driver set at initialisation.
bool AdapterAttributes(AdapterId id, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* out,
                       NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES* reg = nullptr);

// OID requests (synchronous). `type` is one of the NDIS request types.
NDIS_STATUS OidRequest(AdapterId id, NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG length, ULONG* done,
                       ULONG* needed);
NDIS_STATUS SetPower(AdapterId id, ULONG device_state);

// Sends. Each list holds net buffers; each net buffer is one frame, spread
// over MDLs of at most `mdl_size` bytes (0: one MDL) after `lead` bytes that
// the buffer's offset skips.
struct SendOptions {
  bool dispatch_level = false;
  size_t mdl_size = 0;
  size_t lead = 0;
  bool unmappable = false;  // the MDLs cannot be mapped to system addresses
};
using Frame = std::vector<uint8_t>;
void SendLists(AdapterId id, const std::vector<std::vector<Frame>>& lists, const SendOptions& options = {});
void SendFrame(AdapterId id, const Frame& frame, bool dispatch_level = false);
// Sent lists that the driver has not completed yet.
size_t OutstandingSends();
uint64_t CompletedSends();

// What the driver indicates. Receive: every net buffer's bytes, valid while the
// sink runs (the sink copies what it keeps). Status: code and buffer.
void SetReceiveSink(std::function<void(AdapterId, const uint8_t*, size_t)> sink);
void SetStatusSink(std::function<void(AdapterId, NDIS_STATUS, const void*, size_t)> sink);

// ---- the control device
class File;
// A request's completion routine: any callable taking (status, data,
// length). One of at most kInline bytes (a pointer or two and a few words,
// as the driver host's are) lives inside the request, so issuing a request
// allocates nothing for it; a larger one is kept on the heap. Move-only.
class IoCallback {
 public:
  static constexpr size_t kInline = 48;
  IoCallback() = default;
  IoCallback(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as std::function
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, IoCallback> &&
                                              std::is_invocable_v<std::decay_t<F>&, NTSTATUS, const uint8_t*, size_t>>>
  IoCallback(F&& f) {  // NOLINT(google-explicit-constructor): a lambda converts, as to std::function
    using T = std::decay_t<F>;
    if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<T>) {
      new (storage_) T(std::forward<F>(f));
      ops_ = &kInlineOps<T>;
    } else {
      *reinterpret_cast<T**>(storage_) = new T(std::forward<F>(f));
      ops_ = &kHeapOps<T>;
    }
  }
  IoCallback(IoCallback&& o) noexcept { Take(o); }
  IoCallback& operator=(IoCallback&& o) noexcept {
    if (this != &o) {
      Reset();
      Take(o);
    }
    return *this;
  }
  IoCallback(const IoCallback&) = delete;
  IoCallback& operator=(const IoCallback&) = delete;
  ~IoCallback() { Reset(); }
  explicit operator bool() const { return ops_ != nullptr; }
  void operator()(NTSTATUS status, const uint8_t* data, size_t length) { ops_->call(storage_, status, data, length); }
  // Destroys the callable (and what it holds).
  void Reset() {
    if (ops_ == nullptr) return;
    ops_->destroy(storage_);
    ops_ = nullptr;
  }

 private:
  struct Ops {
    void (*call)(void* self, NTSTATUS status, const uint8_t* data, size_t length);
    void (*move)(void* from, void* to);  // constructs `to` from `from` and destroys `from`
    void (*destroy)(void* self);
  };
  template <class T>
  static constexpr Ops kInlineOps = {
      [](void* self, NTSTATUS s, const uint8_t* d, size_t n) { (*static_cast<T*>(self))(s, d, n); },
      [](void* from, void* to) {
        new (to) T(std::move(*static_cast<T*>(from)));
        static_cast<T*>(from)->~T();
      },
      [](void* self) { static_cast<T*>(self)->~T(); }};
  template <class T>
  static constexpr Ops kHeapOps = {
      [](void* self, NTSTATUS s, const uint8_t* d, size_t n) { (**static_cast<T**>(self))(s, d, n); },
      [](void* from, void* to) { *static_cast<T**>(to) = *static_cast<T**>(from); },
      [](void* self) { delete *static_cast<T**>(self); }};
  void Take(IoCallback& o) {
    if (o.ops_ == nullptr) return;
    o.ops_->move(o.storage_, storage_);
    ops_ = o.ops_;
    o.ops_ = nullptr;
  }
  alignas(std::max_align_t) unsigned char storage_[kInline];
  const Ops* ops_ = nullptr;
};
// Opens a device by its user-mode name ("ZRETH" for \\.\ZRETH).
NTSTATUS OpenDevice(const std::string& name, std::shared_ptr<File>* out);
// Sends a device-control request (buffered). `done` runs exactly once, on
// whichever thread completes the request (possibly before this returns).
// Returns the dispatch routine's status (STATUS_PENDING while it waits) and
// the request's id.
NTSTATUS DeviceIoControl(const std::shared_ptr<File>& file, ULONG code, const void* input, size_t input_length,
                         size_t output_length, IoCallback done, uint64_t* request_id = nullptr);
// Cancels one request of the file (0: all of them), as IoCancelIrp does.
void CancelIo(const std::shared_ptr<File>& file, uint64_t request_id = 0);
// Closes the handle: cleanup now, close once no request is outstanding.
void CloseFile(const std::shared_ptr<File>& file);
// The security descriptor the control device was registered with ("" none).
std::string DeviceSecurityDescriptor(const std::string& name);
bool DeviceExists(const std::string& name);

// ---- test hooks
void FailPoolAllocations(ULONG tag, int count);  // the next `count` allocations of `tag` fail
void FailDeviceRegistration(bool fail);
void SetTickCount(uint64_t ticks);  // what KeQueryTickCount reports next (0: the real clock)

// Internal to the layer (kernel.cc <-> system.cc, io_manager.cc).
void Violation(const std::string& text);
void CountObject(const std::string& kind, long delta);
int LocksHeldByThisThread();
void SetIrql(KIRQL irql);
// Configuration store of the layer (config.cc).
bool ReadConfigValue(const std::string& instance, const std::string& name, uint32_t* type, std::vector<uint8_t>* data);
bool WriteConfigValue(const std::string& instance, const std::string& name, uint32_t type, const void* data,
                      size_t length);

}  // namespace zr::ndis
