// LanServerCon: the server's direct LAN link, a TCP listener on the tunnel
// port (8443) that serves one accepted client at a time, plus the LAN beacon
// echo (ListenerThread) when `feature_auto_lan` is 1.
//
// Sockets: the listener and the current client each sit in a SocketField;
// the beacon socket in a BeaconSocket shared with its thread. The session
// thread calls Init, Accept, Recv, ErrorText and CloseClient; the send-queue
// thread calls Send; StopVpnServer on any thread calls CloseAll, which
// cancels all three sockets: a blocked accept or receive returns, Accept
// then finds the server gone (the current-server test, or the empty listening
// field) and answers -1 with "TCP server gone".
//
// Accept failures: an error that a peer can cause (a connection that was
// reset or aborted before it was taken) or a passing lack of resources
// answers 0, so the server keeps listening; an error of the listener itself
// answers -1 and turns the server off.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/link/link.h"
#include "engine/link/listener_thread.h"
#include "zr/os/socket.h"

namespace zr {

class LanServerCon : public ICon {
 public:
  using Predicate = std::function<bool()>;
  // `server_current`: false once the server that owns this link is off.
  LanServerCon(LanPorts ports, Predicate server_current);
  ~LanServerCon() override;

  std::string Init() override;
  int Accept(std::string* address, std::string* reason) override;
  bool AfterSession(const std::string& text) override {
    (void)text;
    return true;
  }
  int Send(const void* data, size_t length) override;
  int Recv(void* buffer, size_t capacity) override;
  std::string ErrorText() override;
  void CloseClient() override;
  void CloseAll() override;
  int RecvWithin(void* buffer, size_t capacity, int timeout_ms) override;

  bool has_listener() const { return !listen_.empty(); }
  bool has_client() const { return !client_.empty(); }
  // The beacon echo's socket (shared with its thread); for tests.
  const std::shared_ptr<BeaconSocket>& beacon() const { return beacon_; }

 private:
  const LanPorts ports_;
  Predicate server_current_;
  os::SocketField listen_;
  os::SocketField client_;
  std::shared_ptr<BeaconSocket> beacon_ = std::make_shared<BeaconSocket>();
  std::atomic<bool> closed_{false};
};

// True for accept errors that a peer or a passing shortage causes.
bool IsTransientAcceptError(int wsa_error);

}  // namespace zr
