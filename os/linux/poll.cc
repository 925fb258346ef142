// Linux backend of the Poller: poll() over the caller's items plus an
// eventfd that Wake() increments and Wait() drains. Used by one thread; Wake
// from any thread (a write to the eventfd is atomic).
#include "zr/os/poll.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

namespace zr::os {
namespace {

class LinuxPoller : public Poller {
 public:
  explicit LinuxPoller(int efd) : efd_(efd) {}
  ~LinuxPoller() override { close(efd_); }

  int Wait(PollItem* items, size_t count, int timeout_ms) override {
    fds_.resize(count + 1);
    for (size_t i = 0; i < count; ++i) {
      short ev = 0;
      if (items[i].events & kReadable) ev |= POLLIN;
      if (items[i].events & kWritable) ev |= POLLOUT;
      fds_[i] = pollfd{static_cast<int>(items[i].native), ev, 0};
      items[i].revents = 0;
    }
    fds_[count] = pollfd{efd_, POLLIN, 0};
    int n = poll(fds_.data(), fds_.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) return 0;
      SetLastSocketError(WsaErrorFromErrno(errno));
      return -1;
    }
    if (fds_[count].revents & POLLIN) {
      uint64_t v;
      (void)!read(efd_, &v, sizeof v);
    }
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
      const short r = fds_[i].revents;
      int out = 0;
      if (r & POLLIN) out |= kReadable;
      if (r & POLLOUT) out |= kWritable;
      if (r & (POLLERR | POLLHUP | POLLNVAL)) out |= kErrored | (items[i].events & kReadable);
      items[i].revents = out;
      if (out) ++ready;
    }
    return ready;
  }

  void Wake() override {
    uint64_t one = 1;
    (void)!write(efd_, &one, sizeof one);
  }

 private:
  int efd_;
  std::vector<pollfd> fds_;
};

}  // namespace

std::unique_ptr<Poller> Poller::Create() {
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    SetLastSocketError(WsaErrorFromErrno(errno));
    return nullptr;
  }
  return std::make_unique<LinuxPoller>(efd);
}

}  // namespace zr::os
