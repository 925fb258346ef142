// The control device on Windows: \\.\ZRETH opened for overlapped I/O, one
// DeviceIoControl per request. Each started request owns an OVERLAPPED with
// its own event, watched by a thread-pool wait; when the event fires the
// callback fetches the result (GetOverlappedResult), finishes the AdapterIo
// and frees the record. CancelIo is CancelIoEx on the handle; Close cancels,
// waits until every started request has finished, then closes the handle.
// The count of started requests sits behind one mutex and condition.
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "zr/os/adapter_device.h"

namespace zr::os {

namespace {

class WinDevice;

struct Op {
  OVERLAPPED ov{};
  HANDLE wait = nullptr;
  AdapterIo* io = nullptr;
  WinDevice* device = nullptr;
};

class WinDevice : public AdapterDevice {
 public:
  explicit WinDevice(HANDLE h) : h_(h) {}
  ~WinDevice() override { Close(); }

  uint32_t Control(uint32_t code, const void* input, size_t input_length, void* output, size_t output_length,
                   AdapterIo* io) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (h_ == INVALID_HANDLE_VALUE) return kAdapterErrorInvalidHandle;
      ++started_;
    }
    Op* op = new Op();
    op->io = io;
    op->device = this;
    op->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (op->ov.hEvent == nullptr) return Refuse(op, GetLastError());
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(h_, code, const_cast<void*>(input), static_cast<DWORD>(input_length), output,
                              static_cast<DWORD>(output_length), &bytes, &op->ov);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error != ERROR_IO_PENDING) return Refuse(op, error);
    // Completed at once or pending: either way the event fires.
    if (!RegisterWaitForSingleObject(&op->wait, op->ov.hEvent, Completed, op, INFINITE,
                                     WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD)) {
      // No wait could be set up: wait here (the request is under way).
      Completed(op, FALSE);
    }
    return ok ? kAdapterOk : kAdapterIoPending;
  }

  void CancelIo() override {
    std::lock_guard<std::mutex> lock(m_);
    if (h_ != INVALID_HANDLE_VALUE) CancelIoEx(h_, nullptr);
  }

  void Close() override {
    std::unique_lock<std::mutex> lock(m_);
    if (h_ == INVALID_HANDLE_VALUE) return;
    CancelIoEx(h_, nullptr);
    cv_.wait(lock, [this] { return started_ == 0; });
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  uint32_t Refuse(Op* op, DWORD error) {
    if (op->ov.hEvent != nullptr) CloseHandle(op->ov.hEvent);
    delete op;
    Done();
    return error != 0 ? error : kAdapterErrorGenFailure;
  }

  void Done() {
    std::lock_guard<std::mutex> lock(m_);
    --started_;
    cv_.notify_all();
  }

  static void CALLBACK Completed(void* context, BOOLEAN) {
    Op* op = static_cast<Op*>(context);
    WinDevice* self = op->device;
    DWORD bytes = 0;
    DWORD error = GetOverlappedResult(self->h_, &op->ov, &bytes, TRUE) ? 0 : GetLastError();
    if (op->wait != nullptr) UnregisterWait(op->wait);  // non-blocking: allowed inside the callback
    CloseHandle(op->ov.hEvent);
    AdapterIo* io = op->io;
    delete op;
    io->Finish(error, error == 0 ? bytes : 0);
    self->Done();
  }

  HANDLE h_;
  std::mutex m_;
  std::condition_variable cv_;
  int started_ = 0;
};

}  // namespace

std::string AdapterDeviceSocketPath() { return ""; }

std::shared_ptr<AdapterDevice> OpenAdapterDevice(uint32_t* error) {
  *error = 0;
  HANDLE h = CreateFileA("\\\\.\\ZRETH", MAXIMUM_ALLOWED, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return nullptr;
  }
  return std::make_shared<WinDevice>(h);
}

}  // namespace zr::os
