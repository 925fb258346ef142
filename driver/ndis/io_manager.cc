// The user-mode system around the miniport, the I/O manager's side: the
// control device the driver registers, handles opened on it, buffered
// device-control IRPs, their completion and cancellation (NDIS's side is
// system.cc).
//
// An IRP lives in an IrpBox referenced by its file's outstanding list (and
// by whoever is dispatching, cancelling or completing it) until it is
// completed; completion hands the caller Information bytes of the system
// buffer and runs its callback. The last reference gives the box back to a
// pool, so requests in a stream allocate nothing.
// A handle's close is dispatched once its last request is done, on a thread
// of its own at PASSIVE_LEVEL when the last completion came at a raised level.
//
// g_sys_mu (system_internal.h) guards the tables; it is released before any
// dispatch routine or caller callback runs.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kernel.h"
#include "system_internal.h"

namespace zr::ndis {

std::map<std::string, std::shared_ptr<Device>> g_devices;
std::vector<std::thread> g_close_threads;

namespace {

// An IRP, its stack location and its system buffer, shared by whoever holds
// a reference to it (its file's outstanding list, the issuing call while it
// dispatches, a cancel under way, the completion). The last reference gives
// the box back to a pool, system buffer and all, so a stream of requests
// allocates nothing: no box, no buffer, no completion routine (IoCallback
// keeps the host's inline).
struct IrpBox {
  IRP irp{};
  IO_STACK_LOCATION stack{};
  // The system buffer, kept with the box from request to request: `size`
  // bytes of `capacity` are this request's.
  std::unique_ptr<uint8_t[]> buffer;
  size_t capacity = 0;
  size_t size = 0;
  size_t output_length = 0;
  std::atomic<int> completions{0};
  IoCallback done;
  uint64_t id = 0;
  std::weak_ptr<File> file;
  std::atomic<int> refs{0};
  // On the file's outstanding list (under g_sys_mu).
  IrpBox* prev = nullptr;
  IrpBox* next = nullptr;
  bool listed = false;
  uint8_t* Data() { return size != 0 ? buffer.get() : nullptr; }
};

// Boxes no request uses. A handful are in use at a time (the request being
// dispatched, the READs in flight), so a few dozen are kept, with buffers up
// to a READ's size. Never destroyed: a box may come back while the process
// exits.
class BoxPool {
 public:
  static constexpr size_t kKept = 32;
  static constexpr size_t kKeptBytes = 64 << 10;
  IrpBox* Get() {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!free_.empty()) {
        IrpBox* box = free_.back();
        free_.pop_back();
        return box;
      }
    }
    return new IrpBox();
  }
  // The box's last reference is gone: it is emptied and kept or freed.
  void Put(IrpBox* box) {
    box->done.Reset();
    box->file.reset();
    box->irp = IRP{};
    box->stack = IO_STACK_LOCATION{};
    box->size = 0;
    box->output_length = 0;
    box->completions.store(0, std::memory_order_relaxed);
    box->id = 0;
    if (box->capacity <= kKeptBytes) {
      std::lock_guard<std::mutex> lock(m_);
      if (free_.size() < kKept) {
        free_.push_back(box);
        return;
      }
    }
    delete box;
  }

 private:
  std::mutex m_;
  std::vector<IrpBox*> free_;
};

BoxPool& Pool() {
  static BoxPool* pool = new BoxPool();  // outlives every thread that may give a box back
  return *pool;
}

// A counted reference to a box.
class IrpRef {
 public:
  IrpRef() = default;
  explicit IrpRef(IrpBox* box) : box_(box) {
    if (box_ != nullptr) box_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  IrpRef(const IrpRef& o) : IrpRef(o.box_) {}
  IrpRef(IrpRef&& o) noexcept : box_(o.box_) { o.box_ = nullptr; }
  IrpRef& operator=(IrpRef o) noexcept {
    std::swap(box_, o.box_);
    return *this;
  }
  ~IrpRef() {
    if (box_ != nullptr && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Pool().Put(box_);
  }
  IrpBox* get() const { return box_; }
  IrpBox* operator->() const { return box_; }
  explicit operator bool() const { return box_ != nullptr; }

 private:
  IrpBox* box_ = nullptr;
};

bool g_fail_device = false;
std::atomic<uint64_t> g_next_request{1};
std::mutex g_cancel_lock;

std::string DeviceNameFromLink(const std::string& link) {
  const std::string prefix = "\\DosDevices\\";
  if (link.compare(0, prefix.size(), prefix) == 0) return link.substr(prefix.size());
  return link;
}

std::string Narrow(const NDIS_STRING* s) {
  std::string out;
  if (s == nullptr || s->Buffer == nullptr) return out;
  for (USHORT i = 0; i < s->Length / 2; ++i) out += static_cast<char>(s->Buffer[i] < 0x80 ? s->Buffer[i] : '?');
  return out;
}

}  // namespace

class File {
 public:
  ~File() {
    while (first_ != nullptr) Unlist(first_);  // their references go with the file
  }
  std::shared_ptr<Device> device;
  FILE_OBJECT object{};
  bool cleaned_up = false;
  bool closed = false;

  // The requests outstanding on the handle, oldest first; each listed box
  // holds a reference. Under g_sys_mu.
  bool Idle() const { return first_ == nullptr; }
  IrpBox* First() const { return first_; }
  void List(IrpBox* box) {
    box->refs.fetch_add(1, std::memory_order_relaxed);
    box->listed = true;
    box->prev = last_;
    box->next = nullptr;
    (last_ != nullptr ? last_->next : first_) = box;
    last_ = box;
  }
  // Takes the box off the list; its reference is the caller's.
  IrpRef Unlist(IrpBox* box) {
    (box->prev != nullptr ? box->prev->next : first_) = box->next;
    (box->next != nullptr ? box->next->prev : last_) = box->prev;
    box->prev = box->next = nullptr;
    box->listed = false;
    IrpRef ref(box);
    box->refs.fetch_sub(1, std::memory_order_relaxed);  // the list's, now the caller's
    return ref;
  }

 private:
  IrpBox* first_ = nullptr;
  IrpBox* last_ = nullptr;
};

namespace {

void Dispatch(const std::shared_ptr<File>& file, const IrpRef& box) {
  RequirePassive("the control device dispatch");
  PDRIVER_DISPATCH fn = file->device->major[box->stack.MajorFunction];
  NTSTATUS status = fn != nullptr ? fn(&file->device->object, &box->irp) : STATUS_INVALID_DEVICE_REQUEST;
  if (fn == nullptr) {
    box->irp.IoStatus.Status = status;
    IofCompleteRequest(&box->irp, 0);
  }
  bool marked = (box->stack.Control & SL_PENDING_RETURNED) != 0;
  if (status == STATUS_PENDING) {
    if (!marked) Violation("dispatch returned STATUS_PENDING without marking the IRP pending");
  } else {
    if (marked) Violation("dispatch marked the IRP pending but returned a final status");
    if (box->completions.load() == 0) {
      Violation("dispatch returned without completing or pending the IRP");
    } else if (box->irp.IoStatus.Status != status && box->completions.load() == 1) {
      // The completion may legitimately come first only for pending IRPs.
      Violation("dispatch returned a status other than the IRP's completion status");
    }
  }
}

IrpRef MakeIrp(const std::shared_ptr<File>& file, UCHAR major) {
  IrpRef box(Pool().Get());
  box->stack.MajorFunction = major;
  box->stack.DeviceObject = &file->device->object;
  box->stack.FileObject = &file->object;
  box->irp.Tail.Overlay.CurrentStackLocation = &box->stack;
  box->irp.Reserved[0] = box.get();
  box->irp.IoStatus.Status = STATUS_PENDING;
  box->id = g_next_request.fetch_add(1);
  box->file = file;
  InitializeListHead(&box->irp.Tail.Overlay.ListEntry);
  return box;
}

// Runs one IRP without a caller buffer (create, cleanup, close) and returns its status.
NTSTATUS SimpleIrp(const std::shared_ptr<File>& file, UCHAR major) {
  auto box = MakeIrp(file, major);
  NTSTATUS final_status = STATUS_PENDING;
  box->done = [&final_status](NTSTATUS s, const uint8_t*, size_t) { final_status = s; };
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    file->List(box.get());
  }
  Dispatch(file, box);
  if (final_status == STATUS_PENDING) Violation("a create, cleanup or close request was left pending");
  return final_status;
}

void FinishClose(const std::shared_ptr<File>& file) {
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    if (file->closed) return;
    file->closed = true;
  }
  SimpleIrp(file, IRP_MJ_CLOSE);
}

}  // namespace

// ---------------------------------------------------------------- control device

NTSTATUS OpenDevice(const std::string& name, std::shared_ptr<File>* out) {
  RequirePassive("OpenDevice");
  std::shared_ptr<Device> device;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    auto it = g_devices.find(name);
    if (it == g_devices.end() || !it->second->registered) return STATUS_OBJECT_NAME_NOT_FOUND;
    device = it->second;
  }
  auto file = std::make_shared<File>();
  file->device = device;
  file->object.DeviceObject = &device->object;
  NTSTATUS status = SimpleIrp(file, IRP_MJ_CREATE);
  if (!NT_SUCCESS(status)) return status;
  *out = file;
  return status;
}

NTSTATUS DeviceIoControl(const std::shared_ptr<File>& file, ULONG code, const void* input, size_t input_length,
                         size_t output_length, IoCallback done, uint64_t* request_id) {
  RequirePassive("DeviceIoControl");
  auto box = MakeIrp(file, IRP_MJ_DEVICE_CONTROL);
  box->stack.Parameters.DeviceIoControl.IoControlCode = code;
  box->stack.Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input_length);
  box->stack.Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(output_length);
  box->output_length = output_length;
  // The input, then room for the output. The caller gets back the
  // Information bytes the driver wrote and nothing else, so the rest is not
  // cleared: it holds at most bytes of this layer's earlier requests (a
  // buffer is zeroed once, when it is made).
  const size_t size = std::max(input_length, output_length);
  if (size > box->capacity) {
    box->capacity = (size + 2047) & ~size_t{2047};
    box->buffer.reset(new uint8_t[box->capacity]());
  }
  box->size = size;
  if (input_length != 0) std::memcpy(box->buffer.get(), input, input_length);
  box->irp.AssociatedIrp.SystemBuffer = box->Data();
  box->done = std::move(done);
  if (request_id != nullptr) *request_id = box->id;
  bool gone;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    gone = file->cleaned_up || !file->device->registered;
    if (!gone) file->List(box.get());
  }
  if (gone) {
    box->done(STATUS_NO_SUCH_DEVICE, nullptr, 0);
    return STATUS_NO_SUCH_DEVICE;
  }
  Dispatch(file, box);
  return box->completions.load() ? box->irp.IoStatus.Status : STATUS_PENDING;
}

void CancelIo(const std::shared_ptr<File>& file, uint64_t request_id) {
  std::vector<IrpRef> boxes;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    for (IrpBox* b = file->First(); b != nullptr; b = b->next) {
      if (request_id == 0 || b->id == request_id) boxes.emplace_back(b);
    }
  }
  for (auto& box : boxes) {
    // IoCancelIrp.
    __atomic_store_n(&box->irp.Cancel, TRUE, __ATOMIC_SEQ_CST);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(&box->irp, nullptr);
    if (routine != nullptr) {
      box->irp.CancelIrql = irql;
      routine(&file->device->object, &box->irp);
    } else {
      IoReleaseCancelSpinLock(irql);
    }
  }
}

void CloseFile(const std::shared_ptr<File>& file) {
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    if (file->cleaned_up) return;
    file->cleaned_up = true;
  }
  SimpleIrp(file, IRP_MJ_CLEANUP);
  bool idle;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    idle = file->Idle();
  }
  if (idle) FinishClose(file);
}

std::string DeviceSecurityDescriptor(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_sys_mu);
  auto it = g_devices.find(name);
  return it == g_devices.end() ? "" : it->second->sddl;
}

bool DeviceExists(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_sys_mu);
  auto it = g_devices.find(name);
  return it != g_devices.end() && it->second->registered;
}

void FailDeviceRegistration(bool fail) {
  std::lock_guard<std::mutex> lock(g_sys_mu);
  g_fail_device = fail;
}

}  // namespace zr::ndis

using namespace zr::ndis;

extern "C" {

// ---------------------------------------------------------------- devices and IRPs

NDIS_STATUS NTAPI NdisRegisterDeviceEx(NDIS_HANDLE, PNDIS_DEVICE_OBJECT_ATTRIBUTES attributes, PDEVICE_OBJECT* device,
                                       NDIS_HANDLE* handle) {
  RequirePassive("NdisRegisterDeviceEx");
  if (attributes->Header.Type != NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES || attributes->Header.Revision != 1 ||
      attributes->DeviceName == nullptr || attributes->MajorFunctions == nullptr) {
    Violation("NdisRegisterDeviceEx with malformed attributes");
    return NDIS_STATUS_FAILURE;
  }
  auto d = std::make_shared<Device>();
  d->name = DeviceNameFromLink(Narrow(attributes->SymbolicName));
  d->sddl = Narrow(attributes->DefaultSDDLString);
  d->object.DriverObject = &g_driver_object;
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) d->major[i] = attributes->MajorFunctions[i];
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    if (g_fail_device) return NDIS_STATUS_RESOURCES;
    auto it = g_devices.find(d->name);
    if (it != g_devices.end() && it->second->registered) return STATUS_OBJECT_NAME_NOT_FOUND | 0x1;  // collision
    g_devices[d->name] = d;
  }
  *device = &d->object;
  *handle = d.get();
  CountObject("device", 1);
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisDeregisterDeviceEx(NDIS_HANDLE handle) {
  RequirePassive("NdisDeregisterDeviceEx");
  std::lock_guard<std::mutex> lock(g_sys_mu);
  for (auto& [name, d] : g_devices) {
    if (d.get() == handle && d->registered) {
      d->registered = false;
      CountObject("device", -1);
      return;
    }
  }
  Violation("NdisDeregisterDeviceEx of a device not registered");
}

VOID NTAPI IofCompleteRequest(PIRP irp, UCHAR) {
  auto* box = static_cast<IrpBox*>(irp->Reserved[0]);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Violation("IoCompleteRequest above DISPATCH_LEVEL");
  if (box->completions.fetch_add(1) != 0) {
    Violation("IRP completed twice");
    return;
  }
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
    Violation("IRP completed with its cancel routine still set");
  }
  if (irp->IoStatus.Status == STATUS_PENDING) Violation("IRP completed with STATUS_PENDING");
  size_t info = irp->IoStatus.Information;
  if (box->stack.MajorFunction == IRP_MJ_DEVICE_CONTROL && info > box->output_length) {
    Violation("IRP completed with more information than its output buffer holds");
    info = box->output_length;
  }
  if (box->stack.MajorFunction != IRP_MJ_DEVICE_CONTROL) info = 0;
  std::shared_ptr<File> file = box->file.lock();
  IrpRef keep;  // the list's reference, given up once the caller is told
  bool close_now = false;
  if (file) {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    if (box->listed) keep = file->Unlist(box);
    close_now = file->cleaned_up && !file->closed && file->Idle() && box->stack.MajorFunction == IRP_MJ_DEVICE_CONTROL;
  }
  if (box->done) box->done(irp->IoStatus.Status, box->Data(), NT_SUCCESS(irp->IoStatus.Status) ? info : 0);
  if (close_now) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL && LocksHeldByThisThread() == 0) {
      FinishClose(file);
    } else {
      std::lock_guard<std::mutex> lock(g_sys_mu);
      g_close_threads.emplace_back([file] { FinishClose(file); });
    }
  }
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL irql) {
  g_cancel_lock.lock();
  *irql = KeGetCurrentIrql();
  SetIrql(DISPATCH_LEVEL);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL irql) {
  SetIrql(irql);
  g_cancel_lock.unlock();
}

}  // extern "C"
