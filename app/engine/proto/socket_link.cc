// ByteLink over an OS-layer socket (see socket_link.h).
#include "engine/proto/socket_link.h"

namespace zr {

int SocketByteLink::Send(const void* data, size_t size) {
  if (!socket_) return -1;
  return socket_->Send(data, size);
}

int SocketByteLink::Recv(void* data, size_t size, int timeout_ms) {
  if (!socket_) return -1;
  const int ready = socket_->Wait(os::kReadable, timeout_ms);
  if (ready < 0) return -1;
  if (ready == 0) {
    os::SetLastSocketError(os::kWsaEtimedout);
    return -1;
  }
  // Readable or hung up: the receive tells which (data, 0 at end, -1).
  return socket_->Recv(data, size);
}

}  // namespace zr
