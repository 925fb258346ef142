// The control device's socket server; see device_server.h.
#include "device_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "kernel.h"
#include "zr/os/adapter_device.h"
#include "zr/os/adapter_ring.h"
#include "zr/wire.h"

namespace zr::ndis {

using namespace zr::os::adapter_wire;
using zr::os::adapter_ring::Record;
using zr::os::adapter_ring::Ring;
namespace adapter_ring = zr::os::adapter_ring;

namespace {

// How long a completion waits for room in a full completion ring before it
// goes as a message.
constexpr auto kRingWait = std::chrono::seconds(1);

}  // namespace

// The socket's directory must be ours alone (0700): only its owner (and
// root) can reach the control device, as only administrators open it on
// Windows.
static bool PrepareSocketDir(const std::string& socket_path) {
  size_t slash = socket_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  std::string dir = socket_path.substr(0, slash);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  ::unlink(socket_path.c_str());
  return true;
}

// One client connection: its socket, its handle on the control device and,
// once the client gave one, the shared block with its rings.
//
// With the rings, every completion goes into the completion ring (from
// whichever thread completes the request, under ring_m), the client kicked
// only when it sleeps; a completion that finds the ring full for a while
// goes as a message. Without them, completions that come while the
// connection's own thread serves a batch of requests (WRITEs complete inside
// their dispatch) wait in `outbox` and go out together when the batch is
// done, those without output as one kWireCompleteMany message; completions
// from other threads (a pending READ that frames complete) are sent at once.
// The client's requests that are under way: client id -> layer request id
// (0: not yet known). A handful at a time (the READs in flight and the
// request being dispatched), so a flat table searched from its newest end;
// it allocates nothing once it has grown.
class RequestTable {
 public:
  uint64_t* Find(uint32_t id) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->first == id) return &it->second;
    }
    return nullptr;
  }
  void Set(uint32_t id, uint64_t request) {
    if (uint64_t* v = Find(id)) {
      *v = request;
    } else {
      entries_.emplace_back(id, request);
    }
  }
  void Erase(uint32_t id) {
    for (auto it = entries_.end(); it != entries_.begin();) {
      --it;
      if (it->first == id) {
        entries_.erase(it);
        return;
      }
    }
  }

 private:
  std::vector<std::pair<uint32_t, uint64_t>> entries_;
};

struct Connection {
  int fd = -1;
  std::mutex send_m;
  std::mutex m;
  RequestTable requests;
  std::shared_ptr<File> file;
  std::atomic<bool> ended{false};
  std::atomic<bool> closing{false};          // the client is gone: no more waiting for room
  std::vector<std::vector<uint8_t>> outbox;  // the serving thread's only
  // READs of a ring client beyond the one the driver holds (the driver
  // takes one at a time): each goes to the driver once the one before
  // completed, so completions keep the order the READs came in. Under m.
  struct HeldRead {
    uint32_t id;
    uint32_t out_length;
  };
  std::deque<HeldRead> held_reads;
  bool read_in_driver = false;
  // The READ the driver completed is on its way into the completion ring:
  // the next held one waits for it, or its completion could go in first.
  bool read_completing = false;
  size_t reads_allowed = 1;  // the READs the client keeps outstanding
  std::mutex ring_m;         // block and the completion ring
  uint8_t* block = nullptr;
  Ring request_ring;  // the serving thread's only
  Ring completion_ring;
  ~Connection() {
    if (block != nullptr) ::munmap(block, adapter_ring::kBlockBytes);
    if (fd >= 0) ::close(fd);
  }
  void Send(const std::vector<uint8_t>& msg) { Send(msg.data(), msg.size()); }
  void Send(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(send_m);
    ssize_t n;
    do {
      n = ::send(fd, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
  }
  void Kick() {
    uint8_t msg[kHeader] = {};
    wire::StoreLe32(msg, kWireKick);
    Send(msg, sizeof msg);
  }
  // Takes the client's shared block (a sealed memfd of the rings' size);
  // the NT status of the answer.
  NTSTATUS TakeRings(int mem, uint32_t reads) {
    struct stat st {};
    const int seals = ::fcntl(mem, F_GET_SEALS);
    // Sealed against shrinking, or the client could make our accesses fault.
    if (::fstat(mem, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(adapter_ring::kBlockBytes) ||
        seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
      return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(ring_m);
    if (block != nullptr) return STATUS_INVALID_PARAMETER;  // one block per connection
    void* p = ::mmap(nullptr, adapter_ring::kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0);
    if (p == MAP_FAILED) return STATUS_UNSUCCESSFUL;
    block = static_cast<uint8_t*>(p);
    request_ring =
        Ring(block + adapter_ring::kRequestCounters, block + adapter_ring::kRequestArea, adapter_ring::kRequestBytes);
    completion_ring = Ring(block + adapter_ring::kCompletionCounters, block + adapter_ring::kCompletionArea,
                           adapter_ring::kCompletionBytes);
    std::lock_guard<std::mutex> held(m);
    reads_allowed = std::clamp<size_t>(reads, 1, kMaxReads);
    return STATUS_SUCCESS;
  }
  // One request's completion (see above).
  void Complete(uint32_t id, NTSTATUS status, const uint8_t* data, size_t length, bool on_serving_thread) {
    Record r;
    r.kind = adapter_ring::kRecordComplete;
    r.id = id;
    r.word = static_cast<uint32_t>(status);
    bool rings = false;
    std::chrono::steady_clock::time_point until{};  // set once the ring is found full
    for (;;) {
      bool put = false, kick = false;
      {
        std::lock_guard<std::mutex> lock(ring_m);
        rings = block != nullptr;
        if (rings) {
          put = completion_ring.Put(r, data, length);
          if (put) kick = completion_ring.TakeSleeper();
        }
      }
      if (put) {
        // A completion of the serving thread's own pass (a WRITE done inside
        // its dispatch) kicks the client once the pass has written its
        // frames to the TAP, so a lone frame (a ping's answer) does not wait
        // behind the kick; a long pass kicks after kMaxDeferred completions.
        if (on_serving_thread) {
          if (kick) kick_deferred_ = true;
          if (kick_deferred_ && ++deferred_ >= kMaxDeferred) KickDeferred();
        } else if (kick) {
          Kick();
        }
        return;
      }
      if (!rings || closing.load(std::memory_order_acquire)) break;
      const auto now = std::chrono::steady_clock::now();
      if (until == std::chrono::steady_clock::time_point{}) {
        until = now + kRingWait;
      } else if (now >= until) {
        break;
      }
      std::this_thread::yield();
    }
    std::vector<uint8_t> msg(kHeader + length);
    wire::StoreLe32(&msg[0], kWireComplete);
    wire::StoreLe32(&msg[4], id);
    wire::StoreLe32(&msg[8], static_cast<uint32_t>(status));
    wire::StoreLe32(&msg[12], 0);
    if (length != 0) std::memcpy(&msg[kHeader], data, length);
    if (on_serving_thread && !rings) {
      outbox.push_back(std::move(msg));
    } else {
      Send(msg);
    }
  }
  // The serving thread's pass is over: the kick it deferred goes now.
  void KickDeferred() {
    deferred_ = 0;
    if (!kick_deferred_) return;
    kick_deferred_ = false;
    Kick();
  }
  // Sends what the outbox holds, several messages per call; completions
  // without output go as one kWireCompleteMany message.
  void Flush() {
    if (outbox.empty()) return;
    std::vector<uint8_t> many(kHeader);
    for (auto it = outbox.begin(); it != outbox.end();) {
      if (it->size() == kHeader && many.size() < kHeader + 8 * kMaxMany) {
        many.insert(many.end(), it->begin() + 4, it->begin() + 12);  // id, status
        it = outbox.erase(it);
      } else {
        ++it;
      }
    }
    if (many.size() > kHeader) {
      wire::StoreLe32(&many[0], kWireCompleteMany);
      wire::StoreLe32(&many[4], static_cast<uint32_t>((many.size() - kHeader) / 8));
      wire::StoreLe32(&many[8], 0);
      wire::StoreLe32(&many[12], 0);
      outbox.push_back(std::move(many));
    }
    constexpr size_t kMax = 64;
    iovec iov[kMax];
    mmsghdr msgs[kMax];
    size_t at = 0;
    while (at < outbox.size()) {
      size_t n = 0;
      for (; n < kMax && at + n < outbox.size(); ++n) {
        iov[n] = {outbox[at + n].data(), outbox[at + n].size()};
        msgs[n] = {};
        msgs[n].msg_hdr.msg_iov = &iov[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
      }
      int sent;
      {
        std::lock_guard<std::mutex> lock(send_m);
        do {
          sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
      }
      if (sent <= 0) break;  // the connection is going: its reader ends it
      at += static_cast<size_t>(sent);
    }
    outbox.clear();
  }
  static constexpr size_t kMaxMany = 1024;  // completions per kWireCompleteMany
  static constexpr size_t kMaxDeferred = 32;
  // The serving thread's: its pass holds back a kick (the client sleeps on
  // completions already in the ring), and how many completions it held.
  bool kick_deferred_ = false;
  size_t deferred_ = 0;
  static constexpr size_t kMaxReads = 8;  // READs a client may keep outstanding
};

namespace {

// The connection whose batch this thread is serving (null elsewhere).
thread_local Connection* t_serving = nullptr;

// In Connection::requests: a cancel came before the layer's id was known.
constexpr uint64_t kCancelAsked = ~uint64_t{0};

void PumpReads(const std::shared_ptr<Connection>& conn);

// Hands one request to the driver as a buffered device-control IRP. A held
// READ's completion hands the next held one to the driver.
void Dispatch(const std::shared_ptr<Connection>& conn, uint32_t id, uint32_t code, const uint8_t* input,
              size_t input_length, uint32_t out_len, bool held = false) {
  if (out_len > kMaxData) out_len = kMaxData;
  std::weak_ptr<Connection> weak = conn;
  auto done = [weak, id, held](NTSTATUS status, const uint8_t* data, size_t length) {
    auto c = weak.lock();
    if (!c) return;
    {
      std::lock_guard<std::mutex> lock(c->m);
      c->requests.Erase(id);
      if (held) {
        c->read_in_driver = false;
        c->read_completing = true;
      }
    }
    c->Complete(id, status, data, length, t_serving == c.get());
    if (held) {
      {
        std::lock_guard<std::mutex> lock(c->m);
        c->read_completing = false;
      }
      PumpReads(c);
    }
  };
  static_assert(sizeof(done) <= IoCallback::kInline, "a request's completion is kept inside the request");
  {
    std::lock_guard<std::mutex> lock(conn->m);
    conn->requests.Set(id, 0);
  }
  uint64_t request = 0;
  NTSTATUS status = DeviceIoControl(conn->file, code, input, input_length, out_len, std::move(done), &request);
  if (status == STATUS_PENDING) {
    bool cancel = false;
    {
      std::lock_guard<std::mutex> lock(conn->m);
      if (uint64_t* known = conn->requests.Find(id)) {
        cancel = *known == kCancelAsked;  // the cancel came while this was on its way
        *known = request;
      }
    }
    if (cancel) CancelIo(conn->file, request);
  }
}

// The connection whose held READs this thread is handing to the driver
// (null elsewhere): a READ that completes inside its dispatch leaves the
// next one to the loop below instead of recursing.
thread_local Connection* t_pumping = nullptr;

// Hands held READs to the driver, one at a time, while none is there; once
// the client is gone they complete as cancelled instead.
void PumpReads(const std::shared_ptr<Connection>& conn) {
  if (t_pumping == conn.get()) return;
  Connection* const outer = t_pumping;
  t_pumping = conn.get();
  for (;;) {
    Connection::HeldRead r{};
    bool cancel;
    {
      std::lock_guard<std::mutex> lock(conn->m);
      if (conn->read_in_driver || conn->read_completing || conn->held_reads.empty()) break;
      r = conn->held_reads.front();
      conn->held_reads.pop_front();
      cancel = conn->closing.load(std::memory_order_acquire);
      if (cancel) {
        conn->requests.Erase(r.id);
      } else {
        conn->read_in_driver = true;
      }
    }
    if (cancel) {
      conn->Complete(r.id, STATUS_CANCELLED, nullptr, 0, false);
    } else {
      Dispatch(conn, r.id, zr::os::kIoctlZrethReadFrames, nullptr, 0, r.out_length, true);
    }
  }
  t_pumping = outer;
}

// A READ of a ring client: held while the driver has one (up to the READs
// the client said it keeps outstanding; one past that goes to the driver,
// which refuses it as it refuses a second READ).
void Read(const std::shared_ptr<Connection>& conn, uint32_t id, uint32_t out_len) {
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(conn->m);
    // A READ whose completion is on its way is no longer the client's: the
    // client may already have it and have sent this one in its place.
    const size_t outstanding = conn->held_reads.size() + (conn->read_in_driver ? 1 : 0);
    if (outstanding < conn->reads_allowed) {
      conn->held_reads.push_back({id, out_len});
      conn->requests.Set(id, 0);
      held = true;
    }
  }
  if (held) {
    PumpReads(conn);
  } else {
    Dispatch(conn, id, zr::os::kIoctlZrethReadFrames, nullptr, 0, out_len);
  }
}

// Serves every request the request ring holds, in order; false when it
// held none.
bool DrainRequests(const std::shared_ptr<Connection>& conn) {
  if (conn->block == nullptr) return false;
  bool any = false;
  Record r;
  const uint8_t* payload = nullptr;
  while (conn->request_ring.Peek(&r, &payload)) {
    // The layer copies the input before the dispatch routine runs, so the
    // record's room is given back once the request is under way.
    if (r.kind == adapter_ring::kRecordRequest) {
      if (r.word == zr::os::kIoctlZrethReadFrames) {
        Read(conn, r.id, r.out_length);
      } else {
        Dispatch(conn, r.id, r.word, payload, r.length, r.out_length);
      }
    }
    conn->request_ring.Pop();
    any = true;
  }
  return any;
}

void Cancel(const std::shared_ptr<Connection>& conn, uint32_t id) {
  uint64_t request = 0;
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(conn->m);
    for (auto it = conn->held_reads.begin(); it != conn->held_reads.end(); ++it) {
      if (it->id == id) {
        conn->held_reads.erase(it);
        conn->requests.Erase(id);
        held = true;
        break;
      }
    }
    uint64_t* known = held ? nullptr : conn->requests.Find(id);
    if (known != nullptr) {
      request = *known;
      if (request == 0) *known = kCancelAsked;  // being dispatched: cancelled once under way
    }
  }
  // A held READ never reached the driver: it completes as cancelled here.
  if (held) conn->Complete(id, STATUS_CANCELLED, nullptr, 0, t_serving == conn.get());
  if (request != 0 && request != kCancelAsked) CancelIo(conn->file, request);
}

// The descriptors a message carried: the first is returned (-1: none), any
// other is closed.
int TakeDescriptor(msghdr* mh) {
  int first = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(mh); c != nullptr; c = CMSG_NXTHDR(mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < count; ++k) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
      if (first < 0) {
        first = fd;
      } else {
        ::close(fd);
      }
    }
  }
  return first;
}

}  // namespace

// Takes the request ring's records and the socket's messages (served in
// the order they came, a batch per call) until the program ends the
// connection or the ring breaks. A cancel message is served after every
// request the ring held before it, so it never overtakes its request.
namespace {
thread_local bool t_serving_thread = false;
}  // namespace

bool DeviceServer::OnServingThread() { return t_serving_thread; }

static void Serve(std::shared_ptr<Connection> conn, const std::function<void()>& pass_end) {
  t_serving_thread = true;
  constexpr size_t kBatch = 16;
  constexpr size_t kControl = CMSG_SPACE(4 * sizeof(int));
  std::vector<uint8_t> bufs(kBatch * (kHeader + kMaxData));
  std::vector<uint8_t> controls(kBatch * kControl);
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  auto receive = [&](bool wait) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {&bufs[i * (kHeader + kMaxData)], kHeader + kMaxData};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = &controls[i * kControl];
      msgs[i].msg_hdr.msg_controllen = kControl;
    }
    int got;
    do {
      got = ::recvmmsg(conn->fd, msgs, kBatch, (wait ? MSG_WAITFORONE : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC, nullptr);
    } while (got < 0 && errno == EINTR);
    return got;
  };
  auto handle = [&](int got) {
    bool ended = false;
    t_serving = conn.get();
    for (int i = 0; i < got && !ended; ++i) {
      uint8_t* buf = static_cast<uint8_t*>(iov[i].iov_base);
      size_t len = msgs[i].msg_len;
      const int mem = TakeDescriptor(&msgs[i].msg_hdr);
      const uint32_t kind = len >= 8 ? wire::LoadLe32(&buf[0]) : 0;
      if (len == 0) {  // the program closed the connection
        ended = true;
      } else if (kind == kWireRing && len >= kHeader) {
        const NTSTATUS status = mem >= 0 ? conn->TakeRings(mem, wire::LoadLe32(&buf[4])) : STATUS_INVALID_PARAMETER;
        uint8_t answer[kHeader] = {};
        wire::StoreLe32(&answer[0], kWireRingReady);
        wire::StoreLe32(&answer[4], static_cast<uint32_t>(status));
        conn->Send(answer, sizeof answer);
      } else if (kind == kWireRequest && len >= kHeader) {
        Dispatch(conn, wire::LoadLe32(&buf[4]), wire::LoadLe32(&buf[8]), &buf[kHeader], len - kHeader,
                 wire::LoadLe32(&buf[12]));
      } else if (kind == kWireCancel) {
        DrainRequests(conn);
        Cancel(conn, wire::LoadLe32(&buf[4]));
      }
      if (mem >= 0) ::close(mem);
    }
    t_serving = nullptr;
    conn->Flush();
    if (pass_end) pass_end();
    conn->KickDeferred();
    return !ended;
  };
  auto drain = [&] {
    t_serving = conn.get();
    const bool any = DrainRequests(conn);
    t_serving = nullptr;
    if (!any) return false;
    if (pass_end) pass_end();
    conn->KickDeferred();
    return true;
  };
  adapter_ring::ReceiveLoop(conn->request_ring, drain, receive, handle);
  conn->KickDeferred();
  conn->closing.store(true, std::memory_order_release);
  ::shutdown(conn->fd, SHUT_RDWR);  // the client sees the end (a broken ring ends it from here)
  PumpReads(conn);                  // held READs complete as cancelled
  CloseFile(conn->file);
  conn->ended = true;
}

bool DeviceServer::Start(const std::string& socket_path, std::string* error) {
  path_ = socket_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    *error = "socket path too long";
    return false;
  }
  if (!PrepareSocketDir(socket_path)) {
    *error = "the socket's directory is not ours alone";
    return false;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener_, 8) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return false;
  }
  accept_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void DeviceServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) break;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || (cred.uid != 0 && cred.uid != ::geteuid())) {
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    NTSTATUS status = OpenDevice("ZRETH", &conn->file);
    uint8_t msg[8];
    wire::StoreLe32(msg, kWireOpen);
    wire::StoreLe32(msg + 4, static_cast<uint32_t>(status));
    conn->Send(std::vector<uint8_t>(msg, msg + 8));
    if (!NT_SUCCESS(status)) continue;
    std::lock_guard<std::mutex> lock(m_);
    // Connections that ended are reaped here.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->first->ended) {
        it->second.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    conns_.emplace_back(conn, std::thread(Serve, conn, std::cref(pass_end_)));
  }
}

void DeviceServer::Stop() {
  if (listener_ < 0) return;
  char c = 1;
  ssize_t n = ::write(stop_pipe_[1], &c, 1);
  (void)n;
  accept_.join();
  ::close(listener_);
  listener_ = -1;
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::unlink(path_.c_str());
  std::lock_guard<std::mutex> lock(m_);
  for (auto& [conn, thread] : conns_) {
    ::shutdown(conn->fd, SHUT_RDWR);
    thread.join();
  }
  conns_.clear();
}

}  // namespace zr::ndis
