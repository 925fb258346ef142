// ListenerThread: the LAN beacon echo on UDP port 7777. A datagram of exactly
// 64 bytes is sent back unchanged to its sender; any other length gets no
// answer, and so does a datagram from the beacon port itself or from one of
// this host's own addresses (two servers, or a server and a forged sender,
// must not be able to make beacons bounce between them).
//
// The thread owns the receive loop; its socket sits in a BeaconSocket shared
// with the LanServerCon that started it. LanServerCon::CloseAll marks the
// beacon closed and cancels the socket, which wakes the blocked receive; the
// thread then sees the empty field and ends. It also ends when no server is
// current any more. Not self-deleting in the sense of owning anything else:
// the starter keeps no reference, the thread frees the object as it ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "engine/core/thread.h"
#include "zr/os/socket.h"

namespace zr {

struct BeaconSocket {
  os::SocketField socket;
  std::atomic<bool> closed{false};
  // Empties the field and shuts the socket down; the thread ends.
  void Close() {
    closed.store(true, std::memory_order_release);
    socket.Cancel();
  }
};

inline constexpr size_t kBeaconSize = 64;

class ListenerThread : public CThread {
 public:
  using Predicate = std::function<bool()>;
  using AddressPredicate = std::function<bool(uint32_t address)>;  // network order
  // `port` host order; `bind_address` network order (0 = all addresses);
  // `server_current` false ends the thread; `is_own_address` null uses
  // IsOwnHostAddress.
  ListenerThread(std::shared_ptr<BeaconSocket> beacon, uint16_t port, uint32_t bind_address, Predicate server_current,
                 AddressPredicate is_own_address = nullptr);

  // True when the thread bound its socket (set before it waits for datagrams).
  bool bound() const { return bound_.load(std::memory_order_acquire); }

 protected:
  void Run() override;

 private:
  std::shared_ptr<BeaconSocket> beacon_;
  const uint16_t port_;
  const uint32_t bind_address_;
  Predicate server_current_;
  AddressPredicate is_own_address_;
  std::atomic<bool> bound_{false};
};

// True for the loopback block 127.0.0.0/8, 0.0.0.0, the broadcast address
// and this host's address toward the Internet (GetLocalIp, read once).
bool IsOwnHostAddress(uint32_t address);

}  // namespace zr
