// The gateway bound to a TUN device: the Linux kernel on the other side of
// the device plays the tunnel's client.
//
// Creates TUN device <name> (no packet information header) in the network
// namespace it runs in, prints "ready" and then relays: a reader thread
// feeds every packet it reads into HandleClientPacket; the gateway's answers
// go through a ClientPacketSink that pushes copies onto a send queue (an
// ISendThread, as the server session's queue is) whose thread writes them
// to the device, and whose high-water mark is the sink's CanSend. The test
// script moves the device into the client's namespace; the descriptor
// keeps working there.
//
// Control lines on stdin: "perm <text>" sets the permission text;
// "rss" prints the resident set in KiB; end of input ends the program.
// Gateway log lines go to stderr as "log: <line>".
// Usage: zr_tun_gateway <device> <permission text>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "engine/core/send_queue.h"
#include "engine/core/thread.h"
#include "engine/gateway/gateway.h"
#include "engine/gateway/permission.h"
#include "engine/proto/tunnel_addresses.h"

namespace {

class TunQueue : public zr::ISendThread {
 public:
  explicit TunQueue(int fd) : fd_(fd) {}

 protected:
  int32_t Write(const uint8_t* data, int32_t length) override {
    for (;;) {
      ssize_t n = write(fd_, data, static_cast<size_t>(length));
      if (n >= 0) return length;  // a TUN write takes the whole packet or drops it
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ENOBUFS) return length;  // dropped, like a lossy link
      return 0;
    }
  }

 private:
  int fd_;
};

class TunSink : public zr::ClientPacketSink {
 public:
  explicit TunSink(std::shared_ptr<TunQueue> q) : q_(std::move(q)) {}
  bool SendPacketToClient(const uint8_t* ipv4, size_t length) override { return q_->Push(ipv4, length); }
  bool CanSend() override { return !q_->IsAboveHighWater(); }

 private:
  std::shared_ptr<TunQueue> q_;
};

long RssKib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <device> <permission>\n", argv[0]);
    return 2;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open /dev/net/tun");
    return 1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    std::perror("TUNSETIFF");
    return 1;
  }
  zr::TunnelAddresses::Reset();
  zr::SetPermission(argv[2]);
  zr::SetGatewayLog([](const std::string& line) { std::fprintf(stderr, "log: %s\n", line.c_str()); });
  auto queue = std::make_shared<TunQueue>(fd);
  queue->set_high_water(1u << 20);
  zr::CThread::Start(queue);
  zr::SetClientPacketSink(std::make_shared<TunSink>(queue));

  std::thread reader([fd] {
    static uint8_t buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      zr::HandleClientPacket(buf, static_cast<size_t>(n));
    }
  });
  reader.detach();
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("perm ", 0) == 0) {
      zr::SetPermission(line.substr(5));
      std::printf("perm %d\n", zr::CurrentPermissionMode());
    } else if (line == "rss") {
      std::printf("rss %ld\n", RssKib());
    }
    std::fflush(stdout);
  }
  zr::ResetGateway();
  queue->Stop();
  _exit(0);
}
