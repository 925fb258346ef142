// The control device on Linux: a SOCK_SEQPACKET connection to the driver
// host, which runs the real driver and hands each request to it.
//
// At open the program offers the host a block of shared memory (a sealed
// memfd) with a request ring and a completion ring (zr/os/adapter_ring.h).
// Once the host took it, Control() appends each request to the request ring
// (a kick on the socket only when the host's thread sleeps) and the reader
// thread takes completions from the completion ring; without it (or when the
// host refused it) every request is one socket message and completions come
// as messages. Either way a request is recorded (its AdapterIo and output
// buffer) under an id, and the reader copies the output and finishes it. The
// host serves a handle's requests in order, so a caller may keep several
// WRITEs outstanding (WritesInFlight), and with the rings several READs
// (ReadsInFlight), which the host hands to the driver one after another. CancelIo sends a cancel for every
// pending id (the driver completes them as cancelled). Close shuts the socket
// down, which ends the reader; requests still pending then complete as
// aborted, and the reader is joined, so none is touched afterwards. The
// pending table takes no lock (PendingSlots): the session's reader issuing
// WRITEs and the handle's reader finishing them never wait for each other.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "zr/os/adapter_device.h"
#include "zr/os/adapter_ring.h"
#include "zr/wire.h"

namespace zr::os {

namespace {

using namespace adapter_wire;
using adapter_ring::Record;
using adapter_ring::Ring;

// WRITEs and (with the rings) READs a caller may keep outstanding on one
// handle.
constexpr size_t kWritesInFlight = 256;
constexpr size_t kReadsInFlight = 4;
// How long a side that found nothing to do looks again before it sleeps:
// in a stream of frames the next one is usually that close, and a sleeping
// thread costs its waker a system call and itself a switch.
// How long a request waits for room in a full request ring.
constexpr auto kRingWait = std::chrono::seconds(5);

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

// The requests under way by id, without a lock: the slot an id names (its
// low bits) holds the id and its request while it is under way, 0 when free.
// Insert draws ids until one names a free slot and claims that slot with one
// atomic operation; Take gives a slot back with one more. A request's fields
// are written before its id is published and read before the slot is given
// back, so whoever takes an id back has that request's fields.
class PendingSlots {
 public:
  // More than a handle ever has under way (the WRITEs and READs in flight
  // and a control request), so an id is drawn again only for a slot whose
  // request lasts long (a READ on a quiet link).
  static constexpr size_t kSlots = 1024;

  // A new id (never 0) for the request; 0 when no slot is free.
  uint32_t Insert(const Pending& p) {
    for (size_t tries = 0; tries < 2 * kSlots; ++tries) {
      const uint32_t id = next_.fetch_add(1, std::memory_order_relaxed);
      if (id == 0 || id == kFilling) continue;
      Slot& slot = slots_[id & (kSlots - 1)];
      uint32_t free = 0;
      if (!slot.id.compare_exchange_strong(free, kFilling)) continue;  // under way: the next id
      slot.io.store(p.io, std::memory_order_relaxed);
      slot.out.store(p.out, std::memory_order_relaxed);
      slot.out_length.store(p.out_length, std::memory_order_relaxed);
      slot.id.store(id, std::memory_order_release);
      return id;
    }
    return 0;
  }
  // Takes request `id` back; false when it is not under way (taken already).
  bool Take(uint32_t id, Pending* out) {
    if (id == 0 || id == kFilling) return false;
    Slot& slot = slots_[id & (kSlots - 1)];
    if (slot.id.load(std::memory_order_acquire) != id) return false;
    const Pending p{slot.io.load(std::memory_order_relaxed), slot.out.load(std::memory_order_relaxed),
                    slot.out_length.load(std::memory_order_relaxed)};
    uint32_t expected = id;
    if (!slot.id.compare_exchange_strong(expected, 0)) return false;
    if (out != nullptr) *out = p;
    return true;
  }
  // The ids under way (one being inserted is waited for).
  template <class F>
  void ForEachId(F&& f) {
    for (Slot& slot : slots_) {
      uint32_t id;
      while ((id = slot.id.load()) == kFilling) std::this_thread::yield();
      if (id != 0) f(id);
    }
  }

 private:
  static constexpr uint32_t kFilling = ~uint32_t{0};  // a slot being claimed
  struct Slot {
    std::atomic<uint32_t> id{0};
    std::atomic<AdapterIo*> io{nullptr};
    std::atomic<uint8_t*> out{nullptr};
    std::atomic<size_t> out_length{0};
  };
  alignas(64) std::atomic<uint32_t> next_{1};
  alignas(64) Slot slots_[kSlots];
};

// What the handle and its reader thread share; the descriptor closes and the
// shared block is unmapped with it.
struct Channel {
  Channel(int f, uint8_t* b) : fd(f), block(b) {
    if (block != nullptr) {
      requests =
          Ring(block + adapter_ring::kRequestCounters, block + adapter_ring::kRequestArea, adapter_ring::kRequestBytes);
      completions = Ring(block + adapter_ring::kCompletionCounters, block + adapter_ring::kCompletionArea,
                         adapter_ring::kCompletionBytes);
    }
  }
  ~Channel() {
    if (block != nullptr) ::munmap(block, adapter_ring::kBlockBytes);
    ::close(fd);
  }
  // What the senders change and look at, and what the reader changes, on
  // lines of their own.
  alignas(64) Ring requests;  // ours to fill (under send_m)
  std::mutex send_m;
  std::atomic<bool> closed{false};
  std::atomic<bool> ended{false};  // the reader is done
  const int fd;
  uint8_t* const block;
  alignas(64) Ring completions;  // the reader's to drain
  PendingSlots pending;

  // One message of a header and a body in two runs of bytes (either may be
  // empty).
  bool Send(const uint8_t* header, size_t header_length, const void* a, size_t a_length, const void* b = nullptr,
            size_t b_length = 0) {
    iovec iov[3];
    size_t n_iov = 0;
    iov[n_iov++] = {const_cast<uint8_t*>(header), header_length};
    if (a_length != 0) iov[n_iov++] = {const_cast<void*>(a), a_length};
    if (b_length != 0) iov[n_iov++] = {const_cast<void*>(b), b_length};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = n_iov;
    std::lock_guard<std::mutex> lock(send_m);
    ssize_t n;
    do {
      n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(header_length + a_length + b_length);
  }
  void Kick() {
    uint8_t msg[kHeader] = {};
    wire::StoreLe32(msg, kWireKick);
    Send(msg, sizeof msg, nullptr, 0);
  }

  // One request (its input `a` then `b`) into the ring, or as a message
  // without one.
  bool SendRequest(uint32_t id, uint32_t code, const void* a, size_t a_length, const void* b, size_t b_length,
                   size_t output_length) {
    if (block == nullptr) {
      uint8_t header[kHeader];
      wire::StoreLe32(&header[0], kWireRequest);
      wire::StoreLe32(&header[4], id);
      wire::StoreLe32(&header[8], code);
      wire::StoreLe32(&header[12], static_cast<uint32_t>(output_length));
      return Send(header, sizeof header, a, a_length, b, b_length);
    }
    Record r;
    r.kind = adapter_ring::kRecordRequest;
    r.id = id;
    r.word = code;
    r.out_length = static_cast<uint32_t>(output_length);
    bool kick;
    {
      std::lock_guard<std::mutex> lock(send_m);
      // A full ring waits for the host, which takes requests as they come;
      // a host that takes none for seconds (or has gone) fails the request.
      const auto until = std::chrono::steady_clock::now() + kRingWait;
      while (!requests.Put(r, a, a_length, b, b_length)) {
        if (ended.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
      }
      kick = requests.TakeSleeper();
    }
    if (kick) Kick();
    return true;
  }

  // Finishes request `id` (when still pending) with the status and output.
  void Complete(uint32_t id, uint32_t status, const uint8_t* data, size_t length) {
    Pending p{};
    if (!pending.Take(id, &p)) return;
    if (length > p.out_length) length = p.out_length;
    if (length != 0 && p.out != nullptr) std::memcpy(p.out, data, length);
    const uint32_t error = NtStatusToError(status);
    p.io->Finish(error, error == 0 ? static_cast<uint32_t>(length) : 0);
  }

  // Every completion the ring holds; false when there was none.
  bool DrainCompletions() {
    if (block == nullptr) return false;
    bool any = false;
    Record r;
    const uint8_t* payload = nullptr;
    while (completions.Peek(&r, &payload)) {
      if (r.kind == adapter_ring::kRecordComplete) Complete(r.id, r.word, payload, r.length);
      completions.Pop();
      any = true;
    }
    return any;
  }

  // After `closed` is set no request is added (Start takes back one that
  // raced with it), so every one still under way is failed here.
  void FailAll() {
    closed.store(true);
    std::vector<AdapterIo*> left;
    pending.ForEachId([&](uint32_t id) {
      Pending p{};
      if (pending.Take(id, &p)) left.push_back(p.io);
    });
    for (AdapterIo* io : left) io->Finish(kAdapterErrorAborted, 0);
  }
};

// Handles the messages one receive call took; false when the host closed
// the connection.
bool HandleMessages(Channel& ch, const iovec* iov, const mmsghdr* msgs, int got) {
  for (int i = 0; i < got; ++i) {
    const uint8_t* m = static_cast<const uint8_t*>(iov[i].iov_base);
    size_t len = msgs[i].msg_len;
    if (len == 0) return false;  // the host closed the connection
    if (len < kHeader) continue;
    const uint32_t kind = wire::LoadLe32(&m[0]);
    if (kind == kWireCompleteMany) {
      // Completions without output, (id, status) pairs after the header.
      const size_t count = std::min<size_t>(wire::LoadLe32(&m[4]), (len - kHeader) / 8);
      for (size_t k = 0; k < count; ++k) {
        const uint8_t* e = &m[kHeader + 8 * k];
        ch.Complete(wire::LoadLe32(e), wire::LoadLe32(e + 4), nullptr, 0);
      }
    } else if (kind == kWireComplete) {
      ch.Complete(wire::LoadLe32(&m[4]), wire::LoadLe32(&m[8]), &m[kHeader], len - kHeader);
    }
    // kWireKick: records wait in the ring, taken next.
  }
  return true;
}

// Takes completions from the ring and the socket until the host ends the
// connection or the ring breaks.
void ReadLoop(const std::shared_ptr<Channel>& ch) {
  constexpr size_t kBatch = 8;
  std::vector<uint8_t> buf(kBatch * (kHeader + kMaxData));
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  auto receive = [&](bool wait) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {&buf[i * (kHeader + kMaxData)], kHeader + kMaxData};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    do {
      got = ::recvmmsg(ch->fd, msgs, kBatch, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    return got;
  };
  adapter_ring::ReceiveLoop(
      ch->completions, [&] { return ch->DrainCompletions(); }, receive,
      [&](int got) { return HandleMessages(*ch, iov, msgs, got); });
  ch->ended.store(true, std::memory_order_release);
  ch->FailAll();
}

class SocketDevice : public AdapterDevice {
 public:
  SocketDevice(int fd, uint8_t* block) : ch_(std::make_shared<Channel>(fd, block)) {
    std::shared_ptr<Channel> ch = ch_;
    reader_ = std::thread([ch] { ReadLoop(ch); });
  }
  ~SocketDevice() override { Close(); }

  uint32_t Control(uint32_t code, const void* input, size_t input_length, void* output, size_t output_length,
                   AdapterIo* io) override {
    return Start(code, input, input_length, nullptr, 0, output, output_length, io);
  }
  // The frame's header and packet go into the request ring (or the message) as they
  // are.
  uint32_t WriteFrameFrom(const void* head, size_t head_length, const void* body, size_t body_length,
                          AdapterIo* io) override {
    return Start(kIoctlZrethWriteFrame, head, head_length, body, body_length, nullptr, 0, io);
  }

  void CancelIo() override {
    std::vector<uint32_t> ids;
    ch_->pending.ForEachId([&](uint32_t id) { ids.push_back(id); });
    // The host takes what the request ring holds before a cancel message,
    // so a cancel never overtakes its request.
    for (uint32_t id : ids) {
      uint8_t msg[8];
      wire::StoreLe32(&msg[0], kWireCancel);
      wire::StoreLe32(&msg[4], id);
      ch_->Send(msg, sizeof msg, nullptr, 0);
    }
  }

  size_t WritesInFlight() const override { return kWritesInFlight; }
  size_t ReadsInFlight() const override { return ch_->block != nullptr ? kReadsInFlight : 1; }
  // Started requests complete on the reader thread (Close fails what is
  // left on its caller's, with an error).
  bool HooksOnOwnThread() const override { return true; }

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
  // A request whose input is `a` followed by `b`.
  uint32_t Start(uint32_t code, const void* a, size_t a_length, const void* b, size_t b_length, void* output,
                 size_t output_length, AdapterIo* io) {
    if (a_length + b_length > kMaxData || output_length > kMaxData) return 87;  // ERROR_INVALID_PARAMETER
    if (ch_->closed.load()) return kAdapterErrorInvalidHandle;
    const uint32_t id = ch_->pending.Insert(Pending{io, static_cast<uint8_t*>(output), output_length});
    if (id == 0) return kAdapterErrorGenFailure;
    // The slot's claim comes before this look at `closed` and FailAll sets
    // it before its sweep: either FailAll fails the request or it is taken
    // back here (when FailAll took it first, it completes as aborted).
    if (ch_->closed.load()) return ch_->pending.Take(id, nullptr) ? kAdapterErrorInvalidHandle : kAdapterIoPending;
    if (!ch_->SendRequest(id, code, a, a_length, b, b_length, output_length)) {
      // Still ours unless the reader already failed it.
      if (ch_->pending.Take(id, nullptr)) return kAdapterErrorGenFailure;
    }
    return kAdapterIoPending;
  }

  std::shared_ptr<Channel> ch_;
  std::thread reader_;
  std::mutex close_m_;
};

// Waits up to 5 s for one message of the host; its length, or -1.
ssize_t ReceiveAnswer(int fd, uint8_t* msg, size_t size) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 5000) != 1) return -1;
  return ::recv(fd, msg, size, 0);
}

// Offers the host the shared block; the mapping when it took it, else null
// (the handle then speaks messages alone).
uint8_t* OfferRings(int fd) {
  int mem = ::memfd_create("zreth-rings", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mem < 0) return nullptr;
  // Sealed against shrinking: the host's mapping can never lose its pages.
  if (::ftruncate(mem, static_cast<off_t>(adapter_ring::kBlockBytes)) != 0 ||
      ::fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(mem);
    return nullptr;
  }
  void* block = ::mmap(nullptr, adapter_ring::kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0);
  if (block == MAP_FAILED) {
    ::close(mem);
    return nullptr;
  }
  uint8_t header[kHeader] = {};
  wire::StoreLe32(header, kWireRing);
  wire::StoreLe32(header + 4, static_cast<uint32_t>(kReadsInFlight));
  iovec iov{header, sizeof header};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &mem, sizeof(int));
  const bool sent = ::sendmsg(fd, &mh, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header);
  ::close(mem);
  uint8_t answer[kHeader] = {};
  if (sent && ReceiveAnswer(fd, answer, sizeof answer) >= 8 && wire::LoadLe32(answer) == kWireRingReady &&
      wire::LoadLe32(answer + 4) == 0) {
    return static_cast<uint8_t*>(block);
  }
  ::munmap(block, adapter_ring::kBlockBytes);
  return nullptr;
}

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
  uint8_t msg[kHeader] = {};
  ssize_t n = ReceiveAnswer(fd, msg, sizeof msg);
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
  // ZORVANE_ZRETH_MESSAGES=1 keeps the handle on plain messages (tests).
  const char* messages = std::getenv("ZORVANE_ZRETH_MESSAGES");
  uint8_t* block = messages != nullptr && std::strcmp(messages, "1") == 0 ? nullptr : OfferRings(fd);
  return std::make_shared<SocketDevice>(fd, block);
}

}  // namespace zr::os
