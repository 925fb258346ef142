// The single instance on Linux (see instance.h).
//
// The lock is flock(LOCK_EX | LOCK_NB) on <runtime dir>/instance.lock, held
// by the open descriptor for the process's life (the kernel drops it when
// the process ends, however it ends). The first instance then binds
// <runtime dir>/instance.sock (a stale socket file of a dead instance is
// removed first: only the lock holder may do that) and a listener thread
// accepts one command line per connection. Each peer's user id is checked
// with SO_PEERCRED; a peer of another user is closed unread. The runtime dir
// is 0700, so no other user can reach the socket anyway.
#include "zr/os/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "zr/os/folders.h"

namespace zr::os {

namespace {

constexpr size_t kCommandLimit = 64;

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads one line (up to kCommandLimit bytes) within a second.
std::string ReadCommand(int fd) {
  std::string text;
  char buf[kCommandLimit];
  while (text.size() < kCommandLimit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    ssize_t n = ::recv(fd, buf, kCommandLimit - text.size(), 0);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return text;
}

class LinuxInstanceLock final : public InstanceLock {
 public:
  LinuxInstanceLock(int lock_fd, std::string socket_path) : lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}

  ~LinuxInstanceLock() override {
    stop_.store(true);
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      ::unlink(socket_path_.c_str());
    }
    ::close(lock_fd_);
  }

  bool Listen(std::function<void(std::string_view)> handler) override {
    sockaddr_un addr;
    if (listen_fd_ >= 0 || !FillAddress(socket_path_, &addr)) return false;
    ::unlink(socket_path_.c_str());  // a dead instance's socket; we hold the lock
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return false;
    }
    ::chmod(socket_path_.c_str(), 0600);
    listen_fd_ = fd;
    thread_ = std::thread([this, h = std::move(handler)] { Serve(h); });
    return true;
  }

 private:
  void Serve(const std::function<void(std::string_view)>& handler) {
    while (!stop_.load()) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      const bool ours = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
      if (ours) {
        std::string command = ReadCommand(c);
        if (!command.empty() && handler) handler(command);
        ::send(c, "ok\n", 3, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  const int lock_fd_;
  const std::string socket_path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

InstanceResult AcquireInstanceLock(std::unique_ptr<InstanceLock>* lock, std::string* error) {
  const std::string dir = RuntimeDir();
  if (dir.empty()) {
    if (error) *error = "no private runtime folder";
    return InstanceResult::kError;
  }
  const std::string lock_path = dir + "/instance.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = "cannot open " + lock_path + ": " + std::error_code(errno, std::generic_category()).message();
    return InstanceResult::kError;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return InstanceResult::kOtherRuns;
    if (error) *error = "cannot lock " + lock_path + ": " + std::error_code(e, std::generic_category()).message();
    return InstanceResult::kError;
  }
  *lock = std::make_unique<LinuxInstanceLock>(fd, dir + "/instance.sock");
  return InstanceResult::kFirst;
}

bool SendInstanceCommand(std::string_view command) {
  const std::string dir = RuntimeDir();
  sockaddr_un addr;
  if (dir.empty() || command.size() >= kCommandLimit || !FillAddress(dir + "/instance.sock", &addr)) return false;
  // The first instance may still be starting (lock taken, socket not yet
  // bound): try for up to three seconds.
  for (int attempt = 0; attempt < 30; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      std::string line(command);
      line += '\n';
      bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
      char answer[4] = {};
      pollfd p{fd, POLLIN, 0};
      ok = ok && ::poll(&p, 1, 3000) > 0 && ::recv(fd, answer, 3, 0) == 3 && std::memcmp(answer, "ok\n", 3) == 0;
      ::close(fd);
      return ok;
    }
    ::close(fd);
    ::usleep(100 * 1000);
  }
  return false;
}

}  // namespace zr::os
