// SocketByteLink: a ByteLink over a connected stream socket of the OS layer
// (the direct TCP links, and the loopback tests). A receive waits for the
// socket to become readable within its time-out, then reads what is there.
// The link holds a strong reference to the socket; another thread ends a
// blocked wait by shutting the socket down (SocketField::Cancel).
#pragma once

#include "engine/proto/byte_link.h"
#include "zr/os/socket.h"

namespace zr {

class SocketByteLink : public ByteLink {
 public:
  explicit SocketByteLink(os::SocketPtr socket) : socket_(std::move(socket)) {}
  int Send(const void* data, size_t size) override;
  int Recv(void* data, size_t size, int timeout_ms) override;
  const os::SocketPtr& socket() const { return socket_; }

 private:
  os::SocketPtr socket_;
};

}  // namespace zr
