// LanClientCon: connect, send, receive and close over one TCP socket held in
// a SocketField (see the header for the threads).
#include "engine/link/lan_client_con.h"

#include "engine/core/net.h"
#include "engine/core/text.h"
#include "engine/store/prefs.h"

namespace zr {

LanClientCon::LanClientCon(std::string server_address, uint16_t port, StatusFn show_status)
    : server_address_(std::move(server_address)), port_(port), show_status_(std::move(show_status)) {}

LanClientCon::~LanClientCon() { Close(); }

std::string LanClientCon::Connect() {
  static const char kFail[] = "Unable to connect to VPN server app.";
  os::NetInit();
  uint32_t address = 0;
  if (!IsIpv4Text(server_address_) || !os::ParseIpv4Address(server_address_, &address)) {
    Close();
    return kFail;
  }
  os::SocketPtr s = os::Socket::Open(os::SocketKind::kTcp);
  if (!s) {
    Close();
    return kFail;
  }
  socket_.Set(s);
  // A Close that ran before the socket was in the field.
  if (closed_.load(std::memory_order_acquire)) {
    Close();
    return kFail;
  }
  if (show_status_) show_status_("Direct connecting to VPN server...");
  os::Ipv4Endpoint remote;
  remote.addr = address;
  remote.port = static_cast<uint16_t>((port_ >> 8) | (port_ << 8));
  if (s->Connect(remote) != 0 || socket_.empty()) {
    const int err = os::LastSocketError();
    Close();
    os::SetLastSocketError(err);
    return kFail;
  }
  // Each record is one send: small ones (the tunnel's ACKs) go out at once
  // instead of waiting behind the acknowledgement of earlier ones.
  s->SetNoDelay(true);
  SetPrefString(keys::session_final_server_ip, server_address_);
  return "";
}

int LanClientCon::Send(const void* data, size_t length) {
  os::SocketPtr s = socket_.Get();
  if (!s) {
    os::SetLastSocketError(os::kWsaEnotconn);
    return -1;
  }
  return s->Send(data, length);
}

int LanClientCon::TrySend(const void* data, size_t length) {
  // Only into the room the socket has now: a send that would wait is left
  // to the queue's thread, and so are the socket's errors.
  return os::TrySendNow(socket_, data, length);
}

int LanClientCon::Recv(void* buffer, size_t capacity) {
  os::SocketPtr s = socket_.Get();
  if (!s) return 0;
  return s->Recv(buffer, capacity);
}

int LanClientCon::RecvWithin(void* buffer, size_t capacity, int timeout_ms) {
  os::SocketPtr s = socket_.Get();
  if (!s) return 0;
  const int ready = s->Wait(os::kReadable, timeout_ms);
  if (ready < 0) return -1;
  if (ready == 0) {
    os::SetLastSocketError(os::kWsaEtimedout);
    return -1;
  }
  return s->Recv(buffer, capacity);
}

void LanClientCon::Close() {
  closed_.store(true, std::memory_order_release);
  CloseSocketField(socket_);
}

std::string LanClientCon::ErrorText() { return FormatString("TCP%d", os::LastSocketError()); }

}  // namespace zr
