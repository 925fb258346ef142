// Waiting on many sockets at once, with a wake-up another thread can pull.
//
// A Poller is used by one thread (the gateway's relay thread): it fills an
// array of PollItem and calls Wait, which returns when one of them is ready,
// when Wake() was called from any thread, or after the time-out. There is no
// limit of 1,024 sockets (poll() on Linux, WSAPoll on Windows). Event bits
// are the kReadable / kWritable / kErrored of socket.h; a hang-up or error
// reads as kErrored (with kReadable, so the owner reads the end of stream).
#pragma once

#include <cstddef>
#include <memory>

#include "zr/os/socket.h"

namespace zr::os {

struct PollItem {
  Socket::Native native = Socket::kInvalid;
  int events = 0;   // what to wait for
  int revents = 0;  // what is ready (set by Wait)
};

class Poller {
 public:
  // A poller, or null with LastSocketError() set.
  static std::unique_ptr<Poller> Create();
  virtual ~Poller() = default;
  // Waits up to timeout_ms (negative: no limit). The number of items with
  // events ready, 0 on time-out or wake-up, -1 on failure (LastSocketError).
  virtual int Wait(PollItem* items, size_t count, int timeout_ms) = 0;
  // Ends the current or next Wait early. Any thread; cheap when repeated.
  virtual void Wake() = 0;
};

}  // namespace zr::os
