// The control device's socket server; see device_server.h.
#include "device_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "kernel.h"
#include "zr/os/adapter_device.h"
#include "zr/wire.h"

namespace zr::ndis {

using namespace zr::os::adapter_wire;

namespace {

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

// One client connection: its socket and its handle on the control device.
// Completions that come while the connection's own thread serves a batch of
// requests (WRITEs complete inside their dispatch) wait in `outbox` and go
// out together when the batch is done, those without output as one
// kWireCompleteMany message; completions from other threads (a pending READ
// that frames complete) are sent at once.
struct Connection {
  int fd = -1;
  std::mutex send_m;
  std::mutex m;
  std::map<uint32_t, uint64_t> requests;  // client id -> layer request id
  std::shared_ptr<File> file;
  std::atomic<bool> ended{false};
  std::vector<std::vector<uint8_t>> outbox;  // the serving thread's only
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  void Send(const std::vector<uint8_t>& msg) {
    std::lock_guard<std::mutex> lock(send_m);
    ssize_t n;
    do {
      n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
  }
  // Sends what the outbox holds, several messages per call; completions
  // without output go as one kWireCompleteMany message.
  void Flush() {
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
};

// The connection whose batch this thread is serving (null elsewhere).
thread_local Connection* t_serving = nullptr;

static void Serve(std::shared_ptr<Connection> conn) {
  // Requests waiting at once are taken by one call (at most kBatch).
  constexpr size_t kBatch = 16;
  std::vector<uint8_t> bufs(kBatch * (kHeader + kMaxData));
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (;;) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {&bufs[i * (kHeader + kMaxData)], kHeader + kMaxData};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ReceiveBatch(conn->fd, msgs, kBatch);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bool ended = false;
    t_serving = conn.get();
    for (int i = 0; i < got && !ended; ++i) {
      uint8_t* buf = static_cast<uint8_t*>(iov[i].iov_base);
      size_t len = msgs[i].msg_len;
      if (len == 0) {  // the program closed the connection
        ended = true;
      } else if (len >= kHeader && wire::LoadLe32(&buf[0]) == kWireRequest) {
        uint32_t id = wire::LoadLe32(&buf[4]);
        uint32_t code = wire::LoadLe32(&buf[8]);
        uint32_t out_len = wire::LoadLe32(&buf[12]);
        if (out_len > kMaxData) out_len = kMaxData;
        std::weak_ptr<Connection> weak = conn;
        auto done = [weak, id](NTSTATUS status, const uint8_t* data, size_t length) {
          auto c = weak.lock();
          if (!c) return;
          {
            std::lock_guard<std::mutex> lock(c->m);
            c->requests.erase(id);
          }
          std::vector<uint8_t> msg(kHeader + length);
          wire::StoreLe32(&msg[0], kWireComplete);
          wire::StoreLe32(&msg[4], id);
          wire::StoreLe32(&msg[8], static_cast<uint32_t>(status));
          wire::StoreLe32(&msg[12], 0);
          if (length != 0) std::memcpy(&msg[kHeader], data, length);
          if (t_serving == c.get()) {
            c->outbox.push_back(std::move(msg));
          } else {
            c->Send(msg);
          }
        };
        {
          std::lock_guard<std::mutex> lock(conn->m);
          conn->requests[id] = 0;
        }
        uint64_t request = 0;
        NTSTATUS status = DeviceIoControl(conn->file, code, &buf[kHeader], len - kHeader, out_len, done, &request);
        if (status == STATUS_PENDING) {
          std::lock_guard<std::mutex> lock(conn->m);
          auto it = conn->requests.find(id);
          if (it != conn->requests.end()) it->second = request;
        }
      } else if (len >= 8 && wire::LoadLe32(&buf[0]) == kWireCancel) {
        uint64_t request = 0;
        {
          std::lock_guard<std::mutex> lock(conn->m);
          auto it = conn->requests.find(wire::LoadLe32(&buf[4]));
          if (it != conn->requests.end()) request = it->second;
        }
        if (request != 0) CancelIo(conn->file, request);
      }
    }
    t_serving = nullptr;
    conn->Flush();
    if (ended) break;
  }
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
    conns_.emplace_back(conn, std::thread(Serve, conn));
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
