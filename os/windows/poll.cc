// Windows backend of the Poller: WSAPoll over the caller's items plus a
// loopback UDP socket bound to 127.0.0.1; Wake() sends it one byte, Wait()
// drains it. Used by one thread; Wake from any thread.
#include "zr/os/poll.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

namespace zr::os {
namespace {

// Waits on the caller's sockets and on one private socket that lets another thread end the wait.
// Wait rebuilds fds_ with the items in order and the wake socket last, then maps the results back
// by index. Wake sends a datagram to the socket's own address; it stays queued, so a wake sent
// before Wait starts still ends that Wait at once.
class WindowsPoller : public Poller {
 public:
  WindowsPoller(SocketPtr wake, Ipv4Endpoint self) : wake_(std::move(wake)), self_(self) {}

  int Wait(PollItem* items, size_t count, int timeout_ms) override {
    fds_.resize(count + 1);
    for (size_t i = 0; i < count; ++i) {
      SHORT ev = 0;
      if (items[i].events & kReadable) ev |= POLLRDNORM;
      if (items[i].events & kWritable) ev |= POLLWRNORM;
      fds_[i].fd = static_cast<SOCKET>(items[i].native);
      fds_[i].events = ev;
      fds_[i].revents = 0;
      items[i].revents = 0;
    }
    fds_[count].fd = static_cast<SOCKET>(wake_->native());
    fds_[count].events = POLLRDNORM;
    fds_[count].revents = 0;
    int n = WSAPoll(fds_.data(), static_cast<ULONG>(fds_.size()), timeout_ms);
    if (n == SOCKET_ERROR) {
      SetLastSocketError(WSAGetLastError());
      return -1;
    }
    // Draining everything merges several wakes into one. The loop ends only because Create made
    // the socket non-blocking; a blocking recv would hang here. A wake is not counted in the
    // result, so a wake alone returns 0, just as a timeout does.
    if (fds_[count].revents & POLLRDNORM) {
      char buf[64];
      while (recv(static_cast<SOCKET>(wake_->native()), buf, sizeof buf, 0) > 0) {
      }
    }
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
      const SHORT r = fds_[i].revents;
      int out = 0;
      if (r & POLLRDNORM) out |= kReadable;
      if (r & POLLWRNORM) out |= kWritable;
      // A hang-up also counts as readable if the caller asked for that, so its normal read path
      // runs and meets the end or the error.
      if (r & (POLLERR | POLLHUP | POLLNVAL)) out |= kErrored | (items[i].events & kReadable);
      items[i].revents = out;
      if (out) ++ready;
    }
    return ready;
  }

  void Wake() override {
    const char one = 1;
    wake_->SendTo(&one, 1, self_);
  }

 private:
  SocketPtr wake_;
  Ipv4Endpoint self_;
  std::vector<WSAPOLLFD> fds_;
};

}  // namespace

std::unique_ptr<Poller> Poller::Create() {
  NetInit();
  SocketPtr s = Socket::Open(SocketKind::kUdp);
  if (!s) return nullptr;
  Ipv4Endpoint local{htonl(INADDR_LOOPBACK), 0};
  // Port 0 lets the system choose; GetLocal then fills in the real port, which Wake needs as its
  // target.
  if (s->Bind(local) != 0 || s->GetLocal(&local) != 0 || s->SetNonBlocking(true) != 0) return nullptr;
  return std::make_unique<WindowsPoller>(std::move(s), local);
}

}  // namespace zr::os
