// The main program's side of the adapter's control device \\.\ZRETH:
// overlapped-style requests (read a frame batch, write one frame, link up,
// link down) on one open handle.
//
// Windows: CreateFile on \\.\ZRETH (overlapped) and DeviceIoControl; each
// request's completion is picked up by a thread-pool wait. Linux: the driver
// host's Unix socket (AdapterDeviceSocketPath) speaking the small message
// protocol below, with the requests and completions themselves in a block of
// shared memory (zr/os/adapter_ring.h) once the host took it; one reader
// thread per handle delivers completions.
//
// A request that was started (Control returned 0 or kAdapterIoPending)
// completes exactly once: its AdapterIo gets the result and then runs its
// on_complete hook on whichever thread completed it (possibly before Control
// returns). Its output buffer and the AdapterIo must stay valid until then.
// CancelIo and Close make every pending request complete with
// kAdapterErrorAborted; after Close returns no request of the handle touches
// its AdapterIo or buffer again. Results are Win32 error numbers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zr/adapter_ioctl.h"

namespace zr::os {

inline constexpr uint32_t kIoctlZrethReadFrames = adapter_ioctl::kReadFrames;
inline constexpr uint32_t kIoctlZrethWriteFrame = adapter_ioctl::kWriteFrame;
inline constexpr uint32_t kIoctlZrethConnect = adapter_ioctl::kConnect;
inline constexpr uint32_t kIoctlZrethDisconnect = adapter_ioctl::kDisconnect;

inline constexpr uint32_t kAdapterOk = 0;
inline constexpr uint32_t kAdapterIoPending = 997;         // ERROR_IO_PENDING
inline constexpr uint32_t kAdapterErrorAborted = 995;      // ERROR_OPERATION_ABORTED
inline constexpr uint32_t kAdapterErrorNotFound = 2;       // ERROR_FILE_NOT_FOUND
inline constexpr uint32_t kAdapterErrorAccess = 5;         // ERROR_ACCESS_DENIED
inline constexpr uint32_t kAdapterErrorInvalidHandle = 6;  // ERROR_INVALID_HANDLE
inline constexpr uint32_t kAdapterErrorGenFailure = 31;    // ERROR_GEN_FAILURE

// One overlapped request's state and result.
class AdapterIo {
 public:
  AdapterIo() = default;
  AdapterIo(const AdapterIo&) = delete;
  AdapterIo& operator=(const AdapterIo&) = delete;

  // Runs once when the request completes: the result is readable, Done()
  // is still false.
  std::function<void()> on_complete;

  bool Done() const {
    std::lock_guard<std::mutex> lock(m_);
    return done_;
  }
  // Waits for completion; false on time-out.
  bool Wait(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; });
  }
  uint32_t error() const {
    std::lock_guard<std::mutex> lock(m_);
    return error_;
  }
  uint32_t bytes() const {
    std::lock_guard<std::mutex> lock(m_);
    return bytes_;
  }
  // For reuse once done.
  void Reset() {
    std::lock_guard<std::mutex> lock(m_);
    done_ = false;
    error_ = 0;
    bytes_ = 0;
  }

  // Backends: sets the result, runs the hook, then marks the request done
  // (so a waiter sees everything the hook did).
  void Finish(uint32_t error, uint32_t bytes) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(m_);
      error_ = error;
      bytes_ = bytes;
      hook = on_complete;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(m_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  uint32_t error_ = 0;
  uint32_t bytes_ = 0;
};

// An open handle to the control device.
class AdapterDevice {
 public:
  virtual ~AdapterDevice() = default;

  // Starts a device-control request. Returns kAdapterOk (completed at once)
  // or kAdapterIoPending (under way), after which `io` completes exactly once;
  // any other value is the error that refused it (`io` untouched). The input
  // is copied before the call returns.
  virtual uint32_t Control(uint32_t code, const void* input, size_t input_length, void* output, size_t output_length,
                           AdapterIo* io) = 0;
  // Every pending request of this handle completes (cancelled).
  virtual void CancelIo() = 0;
  // Cancels what is pending, waits for those completions and closes.
  virtual void Close() = 0;
  // How many WRITEs a caller may keep outstanding at once. One on Windows,
  // where each WRITE is one kernel call; several on Linux, where a WRITE is
  // a message to the driver host, which takes them in order (the driver's
  // channel lock serialises their indications), so a caller that waited for
  // each would pay a round trip per frame.
  virtual size_t WritesInFlight() const { return 1; }
  // How many READs a caller may keep outstanding at once; they complete in
  // the order they were sent. One on Windows, where the driver takes one
  // READ at a time (another is refused with ERROR_BUSY); several on Linux,
  // where the driver host holds the later ones back and hands each to the
  // driver as soon as the one before completes, so the driver always has a
  // READ to fill while the caller handles a batch.
  virtual size_t ReadsInFlight() const { return 1; }
  // True when completion hooks of started requests run on a thread the
  // handle keeps for its completions alone (Linux: its reader), so a hook
  // may do some work there, the handle's later completions waiting behind
  // it. False where they run on the caller's thread or a shared pool.
  virtual bool HooksOnOwnThread() const { return false; }

  uint32_t ReadFrames(void* buffer, size_t capacity, AdapterIo* io) {
    return Control(kIoctlZrethReadFrames, nullptr, 0, buffer, capacity, io);
  }
  uint32_t WriteFrame(const void* frame, size_t length, AdapterIo* io) {
    return Control(kIoctlZrethWriteFrame, frame, length, nullptr, 0, io);
  }
  // A WRITE of the frame `head` followed by `body` (which may be empty),
  // as WriteFrame of the two joined. A backend that copies the input
  // anyway (Linux) takes the two as they are, without joining them
  // first.
  virtual uint32_t WriteFrameFrom(const void* head, size_t head_length, const void* body, size_t body_length,
                                  AdapterIo* io) {
    if (body_length == 0) return WriteFrame(head, head_length, io);
    std::vector<unsigned char> frame(head_length + body_length);
    if (head_length != 0) std::memcpy(frame.data(), head, head_length);
    std::memcpy(frame.data() + head_length, body, body_length);
    return WriteFrame(frame.data(), frame.size(), io);
  }
  uint32_t LinkUp(AdapterIo* io) { return Control(kIoctlZrethConnect, nullptr, 0, link_out_, sizeof link_out_, io); }
  uint32_t LinkDown(AdapterIo* io) { return Control(kIoctlZrethDisconnect, nullptr, 0, nullptr, 0, io); }

 private:
  unsigned char link_out_[4] = {};
};

// Opens \\.\ZRETH. Null with *error set (a Win32 number) when it cannot.
std::shared_ptr<AdapterDevice> OpenAdapterDevice(uint32_t* error);

// Linux: where the driver host serves the control device:
// $ZORVANE_ZRETH_SOCKET, else $XDG_RUNTIME_DIR/zorvane-zreth/ZRETH, else
// /run/zorvane-zreth/ZRETH. The directory is 0700.
std::string AdapterDeviceSocketPath();

// Walks a FrameBatch (records of a 4-byte little-endian length and that many
// frame bytes): calls f(frame, length) for each record while more than 4
// bytes remain, stopping at a length that exceeds the rest. Returns the
// number of frames given to f.
template <typename F>
size_t ForEachBatchFrame(const uint8_t* data, size_t length, F&& f) {
  size_t at = 0;
  size_t count = 0;
  while (length - at > 4) {
    uint32_t n = static_cast<uint32_t>(data[at]) | (static_cast<uint32_t>(data[at + 1]) << 8) |
                 (static_cast<uint32_t>(data[at + 2]) << 16) | (static_cast<uint32_t>(data[at + 3]) << 24);
    at += 4;
    if (n > length - at) break;
    f(data + at, static_cast<size_t>(n));
    at += n;
    ++count;
  }
  return count;
}

// The Linux socket protocol between the program and the driver host (one
// message per SOCK_SEQPACKET record, fields little-endian 32-bit):
//   host -> program, once after connecting: kWireOpen, NT status of the open
//   program -> host: kWireRequest, id, control code, output length, input bytes
//   program -> host: kWireCancel, id
//   host -> program: kWireComplete, id, NT status, 0, output bytes
//   host -> program: kWireCompleteMany, count, 0, 0, then count pairs of
//                    id and NT status: completions without output bytes
//   program -> host: kWireRing, READs in flight, 0, 0, with a sealed memfd
//                    (SCM_RIGHTS) holding the rings of zr/os/adapter_ring.h
//   host -> program: kWireRingReady, NT status: from then on requests and
//                    completions go through the rings (the socket still
//                    carries cancels, and completions when a ring is full)
//   either way:      kWireKick: records wait in the ring the receiver sleeps on
namespace adapter_wire {
inline constexpr uint32_t kWireOpen = 1;
inline constexpr uint32_t kWireRequest = 2;
inline constexpr uint32_t kWireCancel = 3;
inline constexpr uint32_t kWireComplete = 4;
inline constexpr uint32_t kWireCompleteMany = 5;
inline constexpr uint32_t kWireRing = 6;
inline constexpr uint32_t kWireRingReady = 7;
inline constexpr uint32_t kWireKick = 8;
inline constexpr size_t kHeader = 16;
inline constexpr size_t kMaxData = 65536;
// NT status -> Win32 error, for the statuses the driver uses.
inline uint32_t NtStatusToError(uint32_t status) {
  switch (status) {
    case 0x00000000:
      return 0;
    case 0xC0000120:
      return kAdapterErrorAborted;  // STATUS_CANCELLED
    case 0xC000000E:
      return kAdapterErrorNotFound;  // STATUS_NO_SUCH_DEVICE
    case 0xC0000023:
      return 122;  // STATUS_BUFFER_TOO_SMALL: ERROR_INSUFFICIENT_BUFFER
    case 0xC000000D:
      return 87;  // STATUS_INVALID_PARAMETER
    case 0x80000011:
      return 170;  // STATUS_DEVICE_BUSY: ERROR_BUSY
    case 0xC0000022:
      return kAdapterErrorAccess;  // STATUS_ACCESS_DENIED
    case 0xC0000034:
      return kAdapterErrorNotFound;  // STATUS_OBJECT_NAME_NOT_FOUND
    default:
      return kAdapterErrorGenFailure;  // STATUS_UNSUCCESSFUL and the rest
  }
}
}  // namespace adapter_wire

}  // namespace zr::os
