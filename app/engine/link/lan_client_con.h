// LanClientCon: the client's direct link to a server on the local network,
// plain TCP to the server's tunnel port (8443).
//
// The socket lives in a SocketField: Connect (session thread) opens it into
// the field and connects, blocking without a time-out of its own; Close (any
// thread) empties the field and shuts the socket down, which ends a blocked
// connect or receive; the send-queue thread's Send holds its own reference
// for the call (so does a TrySend, from the thread that has a record while
// the queue is idle). A Close that comes before Connect has stored its socket is
// remembered, so the socket Connect opens afterwards is shut down at once.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "engine/link/link.h"
#include "zr/os/socket.h"

namespace zr {

class LanClientCon : public IClientCon {
 public:
  using StatusFn = std::function<void(const std::string&)>;
  // `server_address`: dotted IPv4 text (anything else makes Connect fail);
  // `port`: host order; `show_status`: the progress line (may be empty).
  LanClientCon(std::string server_address, uint16_t port, StatusFn show_status);
  ~LanClientCon() override;

  std::string Connect() override;
  int Send(const void* data, size_t length) override;
  int TrySend(const void* data, size_t length) override;
  bool CanSendWithoutWaiting() const override { return true; }
  int Recv(void* buffer, size_t capacity) override;
  void Close() override;
  bool IsConnected() override { return !socket_.empty(); }
  std::string ErrorText() override;
  int RecvWithin(void* buffer, size_t capacity, int timeout_ms) override;

  const std::string& server_address() const { return server_address_; }

 private:
  const std::string server_address_;
  const uint16_t port_;
  StatusFn show_status_;
  os::SocketField socket_;
  std::atomic<bool> closed_{false};
};

}  // namespace zr
