// The user-mode system around the miniport, the I/O manager's side: the
// control device the driver registers, handles opened on it, buffered
// device-control IRPs, their completion and cancellation (NDIS's side is
// system.cc).
//
// An IRP lives in an IrpBox owned by its file's outstanding map (and by
// whoever is cancelling it) until it is completed; completion copies
// Information bytes of the system buffer to the caller and runs its callback.
// A handle's close is dispatched once its last request is done, on a thread
// of its own at PASSIVE_LEVEL when the last completion came at a raised level.
//
// g_sys_mu (system_internal.h) guards the tables; it is released before any
// dispatch routine or caller callback runs.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "kernel.h"
#include "system_internal.h"

namespace zr::ndis {

std::map<std::string, std::shared_ptr<Device>> g_devices;
std::vector<std::thread> g_close_threads;

namespace {

// Small system buffers (a frame's) of finished IRPs, kept by the thread
// that let them go for the next request it issues: a stream of WRITEs from
// one thread then allocates none.
thread_local bool t_buffers_gone = false;  // the thread is ending: nothing kept
struct BufferCache {
  static constexpr size_t kKept = 16;
  static constexpr size_t kKeptBytes = 4096;
  std::vector<std::vector<uint8_t>> kept;
  ~BufferCache() { t_buffers_gone = true; }
};
BufferCache* Buffers() {
  if (t_buffers_gone) return nullptr;
  thread_local BufferCache cache;
  return &cache;
}

struct IrpBox {
  IRP irp{};
  IO_STACK_LOCATION stack{};
  std::vector<uint8_t> system_buffer;
  ~IrpBox() {
    if (system_buffer.capacity() == 0 || system_buffer.capacity() > BufferCache::kKeptBytes) return;
    BufferCache* cache = Buffers();
    if (cache != nullptr && cache->kept.size() < BufferCache::kKept) cache->kept.push_back(std::move(system_buffer));
  }
  size_t output_length = 0;
  std::atomic<int> completions{0};
  IoCallback done;
  uint64_t id = 0;
  std::weak_ptr<File> file;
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
  std::shared_ptr<Device> device;
  FILE_OBJECT object{};
  std::map<uint64_t, std::shared_ptr<IrpBox>> outstanding;
  bool cleaned_up = false;
  bool closed = false;
};

namespace {

void Dispatch(const std::shared_ptr<File>& file, const std::shared_ptr<IrpBox>& box) {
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

std::shared_ptr<IrpBox> MakeIrp(const std::shared_ptr<File>& file, UCHAR major) {
  auto box = std::make_shared<IrpBox>();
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
    file->outstanding[box->id] = box;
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
  // The input, then zeros up to the output's length.
  const size_t size = std::max(input_length, output_length);
  if (size != 0) {
    BufferCache* cache = Buffers();
    if (cache != nullptr && !cache->kept.empty() && size <= BufferCache::kKeptBytes) {
      box->system_buffer = std::move(cache->kept.back());
      cache->kept.pop_back();
    }
    box->system_buffer.resize(size);
    if (input_length != 0) std::memcpy(box->system_buffer.data(), input, input_length);
    std::memset(box->system_buffer.data() + input_length, 0, size - input_length);
  }
  box->irp.AssociatedIrp.SystemBuffer = box->system_buffer.empty() ? nullptr : box->system_buffer.data();
  box->done = std::move(done);
  if (request_id != nullptr) *request_id = box->id;
  bool gone;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    gone = file->cleaned_up || !file->device->registered;
    if (!gone) file->outstanding[box->id] = box;
  }
  if (gone) {
    box->done(STATUS_NO_SUCH_DEVICE, nullptr, 0);
    return STATUS_NO_SUCH_DEVICE;
  }
  Dispatch(file, box);
  return box->completions.load() ? box->irp.IoStatus.Status : STATUS_PENDING;
}

void CancelIo(const std::shared_ptr<File>& file, uint64_t request_id) {
  std::vector<std::shared_ptr<IrpBox>> boxes;
  {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    for (auto& [id, box] : file->outstanding) {
      if (request_id == 0 || id == request_id) boxes.push_back(box);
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
    idle = file->outstanding.empty();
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
  std::shared_ptr<IrpBox> keep;
  bool close_now = false;
  if (file) {
    std::lock_guard<std::mutex> lock(g_sys_mu);
    auto it = file->outstanding.find(box->id);
    if (it != file->outstanding.end()) {
      keep = it->second;
      file->outstanding.erase(it);
    }
    close_now = file->cleaned_up && !file->closed && file->outstanding.empty() &&
                box->stack.MajorFunction == IRP_MJ_DEVICE_CONTROL;
  }
  if (box->done)
    box->done(irp->IoStatus.Status, box->system_buffer.data(), NT_SUCCESS(irp->IoStatus.Status) ? info : 0);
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
