// The control device on Linux: a SOCK_SEQPACKET connection to the driver
// host, which runs the real driver and hands each request to it.
//
// Control() sends one request message and records the request (its AdapterIo
// and output buffer) under an id; the handle's reader thread receives the
// completion messages (as many as are waiting per call), copies the output
// and finishes the request. The host serves a handle's requests in order, so
// a caller may keep several WRITEs outstanding (WritesInFlight). CancelIo
// sends a cancel for every pending id (the driver completes them as
// cancelled). Close shuts the socket down, which ends the reader; requests
// still pending then complete as aborted, and the reader is joined, so none
// is touched afterwards. The pending table sits behind one mutex, never held
// while a request's hook runs.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zr/os/adapter_device.h"
#include "zr/wire.h"

namespace zr::os {

namespace {

using namespace adapter_wire;

// WRITEs a caller may keep outstanding on one handle.
constexpr size_t kWritesInFlight = 64;

// Takes every message that waits (at least one). When none does it looks
// again for a few tens of microseconds before it sleeps: in a stream of
// requests the next one is usually that close, and a sleeping reader costs
// the sender a wake-up per message and itself a switch.
int ReceiveBatch(int fd, mmsghdr* msgs, unsigned count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  do {
    int got = ::recvmmsg(fd, msgs, count, MSG_DONTWAIT, nullptr);
    if (got > 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return got;
  } while (std::chrono::steady_clock::now() < until);
  return ::recvmmsg(fd, msgs, count, MSG_WAITFORONE, nullptr);
}

uint32_t FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
      return kAdapterErrorNotFound;
    case EACCES:
    case EPERM:
      return kAdapterErrorAccess;
    default:
      return kAdapterErrorGenFailure;
  }
}

struct Pending {
  AdapterIo* io;
  uint8_t* out;
  size_t out_length;
};

// What the handle and its reader thread share; the descriptor closes with it.
struct Channel {
  explicit Channel(int f) : fd(f) {}
  ~Channel() { ::close(fd); }
  const int fd;
  std::mutex m;
  std::mutex send_m;
  std::unordered_map<uint32_t, Pending> pending;
  uint32_t next_id = 1;
  bool closed = false;

  // One message of a header and a body (the body may be empty).
  bool Send(const uint8_t* header, size_t header_length, const void* body, size_t body_length) {
    iovec iov[2] = {{const_cast<uint8_t*>(header), header_length}, {const_cast<void*>(body), body_length}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = body_length != 0 ? 2 : 1;
    std::lock_guard<std::mutex> lock(send_m);
    ssize_t n;
    do {
      n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(header_length + body_length);
  }

  // Finishes request `id` (when still pending) with the status and output.
  void Complete(uint32_t id, uint32_t status, const uint8_t* data, size_t length) {
    Pending p{};
    {
      std::lock_guard<std::mutex> lock(m);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      p = it->second;
      pending.erase(it);
    }
    if (length > p.out_length) length = p.out_length;
    if (length != 0 && p.out != nullptr) std::memcpy(p.out, data, length);
    const uint32_t error = NtStatusToError(status);
    p.io->Finish(error, error == 0 ? static_cast<uint32_t>(length) : 0);
  }

  void FailAll() {
    std::unordered_map<uint32_t, Pending> left;
    {
      std::lock_guard<std::mutex> lock(m);
      closed = true;
      left.swap(pending);
    }
    for (auto& [id, p] : left) p.io->Finish(kAdapterErrorAborted, 0);
  }
};

// Completions waiting at once are taken by one call (at most kBatch).
void ReadLoop(const std::shared_ptr<Channel>& ch) {
  constexpr size_t kBatch = 8;
  std::vector<uint8_t> buf(kBatch * (kHeader + kMaxData));
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (;;) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {&buf[i * (kHeader + kMaxData)], kHeader + kMaxData};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ReceiveBatch(ch->fd, msgs, kBatch);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bool ended = false;
    for (int i = 0; i < got; ++i) {
      const uint8_t* m = static_cast<const uint8_t*>(iov[i].iov_base);
      size_t len = msgs[i].msg_len;
      if (len == 0) {  // the host closed the connection
        ended = true;
        break;
      }
      if (len < kHeader) continue;
      if (wire::LoadLe32(&m[0]) == kWireCompleteMany) {
        // Completions without output, (id, status) pairs after the header.
        const size_t count = std::min<size_t>(wire::LoadLe32(&m[4]), (len - kHeader) / 8);
        for (size_t k = 0; k < count; ++k) {
          const uint8_t* e = &m[kHeader + 8 * k];
          ch->Complete(wire::LoadLe32(e), wire::LoadLe32(e + 4), nullptr, 0);
        }
        continue;
      }
      if (wire::LoadLe32(&m[0]) != kWireComplete) continue;  // not a completion
      ch->Complete(wire::LoadLe32(&m[4]), wire::LoadLe32(&m[8]), &m[kHeader], len - kHeader);
    }
    if (ended) break;
  }
  ch->FailAll();
}

class SocketDevice : public AdapterDevice {
 public:
  explicit SocketDevice(int fd) : ch_(std::make_shared<Channel>(fd)) {
    std::shared_ptr<Channel> ch = ch_;
    reader_ = std::thread([ch] { ReadLoop(ch); });
  }
  ~SocketDevice() override { Close(); }

  uint32_t Control(uint32_t code, const void* input, size_t input_length, void* output, size_t output_length,
                   AdapterIo* io) override {
    if (input_length > kMaxData || output_length > kMaxData) return 87;  // ERROR_INVALID_PARAMETER
    uint8_t header[kHeader];
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(ch_->m);
      if (ch_->closed) return kAdapterErrorInvalidHandle;
      id = ch_->next_id++;
      ch_->pending[id] = Pending{io, static_cast<uint8_t*>(output), output_length};
    }
    wire::StoreLe32(&header[0], kWireRequest);
    wire::StoreLe32(&header[4], id);
    wire::StoreLe32(&header[8], code);
    wire::StoreLe32(&header[12], static_cast<uint32_t>(output_length));
    if (!ch_->Send(header, sizeof header, input, input_length)) {
      std::lock_guard<std::mutex> lock(ch_->m);
      // Still ours unless the reader already failed it.
      if (ch_->pending.erase(id) != 0) return kAdapterErrorGenFailure;
    }
    return kAdapterIoPending;
  }

  void CancelIo() override {
    std::vector<uint32_t> ids;
    {
      std::lock_guard<std::mutex> lock(ch_->m);
      for (auto& [id, p] : ch_->pending) ids.push_back(id);
    }
    for (uint32_t id : ids) {
      uint8_t msg[8];
      wire::StoreLe32(&msg[0], kWireCancel);
      wire::StoreLe32(&msg[4], id);
      ch_->Send(msg, sizeof msg, nullptr, 0);
    }
  }

  size_t WritesInFlight() const override { return kWritesInFlight; }

  void Close() override {
    std::lock_guard<std::mutex> close_lock(close_m_);
    if (!reader_.joinable()) return;
    ::shutdown(ch_->fd, SHUT_RDWR);
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // closed from a completion hook: the reader ends by itself
    } else {
      reader_.join();
    }
    ch_->FailAll();
  }

 private:
  std::shared_ptr<Channel> ch_;
  std::thread reader_;
  std::mutex close_m_;
};

}  // namespace

std::string AdapterDeviceSocketPath() {
  const char* explicit_path = std::getenv("ZORVANE_ZRETH_SOCKET");
  if (explicit_path != nullptr && *explicit_path != 0) return explicit_path;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != 0) return std::string(runtime) + "/zorvane-zreth/ZRETH";
  return "/run/zorvane-zreth/ZRETH";
}

std::shared_ptr<AdapterDevice> OpenAdapterDevice(uint32_t* error) {
  *error = 0;
  std::string path = AdapterDeviceSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *error = kAdapterErrorNotFound;
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = FromErrno(errno);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = FromErrno(errno);
    ::close(fd);
    return nullptr;
  }
  // The host answers with the result of the open (IRP_MJ_CREATE).
  pollfd pfd{fd, POLLIN, 0};
  uint8_t msg[kHeader] = {};
  ssize_t n = -1;
  if (::poll(&pfd, 1, 5000) == 1) n = ::recv(fd, msg, sizeof msg, 0);
  if (n < 8 || wire::LoadLe32(msg) != kWireOpen) {
    *error = kAdapterErrorGenFailure;
    ::close(fd);
    return nullptr;
  }
  uint32_t status = wire::LoadLe32(msg + 4);
  if (status != 0) {
    *error = NtStatusToError(status);
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<SocketDevice>(fd);
}

}  // namespace zr::os
