// The companion pipe on Linux: a Unix stream socket (see service_pipe.h).
// One non-blocking connect and one non-blocking send per notice.
#include "zr/os/service_pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zr::os {

// Works out the socket path from the environment on each call, then connects, sends the notice
// once and closes, so no connection outlives a call.
std::string ServicePipePath() {
  if (const char* p = std::getenv("ZORVANE_SERVICE_PIPE"); p && *p) return p;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return std::string(r) + "/zorvane/zrservice";
  return "/run/zorvane/zrservice";
}

bool WriteServicePipe(const void* data, size_t length) {
  const std::string path = ServicePipePath();
  sockaddr_un addr{};
  // The terminating null must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused rather than cut short.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    ssize_t n;
    do {
      n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A partial send counts as failure: the remainder is not sent, though the peer may already
    // have the first bytes.
    ok = n == static_cast<ssize_t>(length);
  }
  ::close(fd);
  return ok;
}

}  // namespace zr::os
