// The link interfaces of the tunnel: IClientCon (the client's link to its
// server) and ICon (the server's link that waits for a client and then talks
// to it), the LAN ports, and the ByteLink views the handshakes run over.
//
// The tunnel is a byte stream; a session only ever calls these interfaces,
// so the direct LAN links (LanClientCon, LanServerCon) and the Internet links
// plug in alike. Threads: the session thread calls Connect/Init/Accept/Recv/
// IsConnected/ErrorText, the session's send-queue thread calls Send, and a
// stop on any other thread calls Close/CloseAll/CloseClient, which wakes a
// blocked connect, accept or receive. Implementations keep their sockets in
// SocketFields for that reason: a close empties the field and shuts the
// socket down; the descriptor closes only when its last user lets go.
//
// Every receive used by a handshake has a time-out (RecvWithin), so a silent
// peer cannot hold a session thread before the tunnel is up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/proto/byte_link.h"

namespace zr {

class IClientCon {
 public:
  virtual ~IClientCon() = default;
  // "" when the link is up, otherwise the user-facing reason it is not.
  virtual std::string Connect() = 0;
  // Count taken by the link, or -1.
  virtual int Send(const void* data, size_t length) = 0;
  // What the link takes at once without waiting (0..length; 0 also when it
  // cannot say or failed, so the caller then sends by Send). Any thread.
  virtual int TrySend(const void* data, size_t length) {
    (void)data;
    (void)length;
    return 0;
  }
  // True when TrySend can take bytes at once (the link has a send that never
  // waits); only then does the session let a thread with a lone record send
  // it itself. Asked when the session sets up its send queue.
  virtual bool CanSendWithoutWaiting() const { return false; }
  // Count received (1 or more); 0 when the peer closed; -1 on an error.
  virtual int Recv(void* buffer, size_t capacity) = 0;
  // Closes every socket of the link (any thread).
  virtual void Close() = 0;
  virtual bool IsConnected() = 0;
  // Text of the last link failure of the calling thread.
  virtual std::string ErrorText() = 0;
  // Recv that gives up after timeout_ms (-1 then; a negative time-out waits
  // without limit). Used by the handshake.
  virtual int RecvWithin(void* buffer, size_t capacity, int timeout_ms) = 0;
};

// Result of ICon::Accept.
inline constexpr int kAcceptStop = -1;
inline constexpr int kAcceptRetry = 0;

class ICon {
 public:
  virtual ~ICon() = default;
  // "" when the server can start waiting for clients, otherwise the reason.
  virtual std::string Init() = 0;
  // Positive: a client is connected (LAN: 1; WAN: the connection id).
  // 0: nothing accepted this time, serving goes on; -1: serving must stop.
  // `address` and `reason` are cleared by the link before it writes them.
  virtual int Accept(std::string* address, std::string* reason) = 0;
  // True to go on serving. "" after each finished session, the rejection
  // text after a rejected client.
  virtual bool AfterSession(const std::string& text) = 0;
  virtual int Send(const void* data, size_t length) = 0;
  // What the client's link takes at once without waiting (0..length; 0 also
  // when it cannot say or failed, so the caller then sends by Send).
  virtual int TrySend(const void* data, size_t length) {
    (void)data;
    (void)length;
    return 0;
  }
  // As IClientCon::CanSendWithoutWaiting, for the client's link.
  virtual bool CanSendWithoutWaiting() const { return false; }
  virtual int Recv(void* buffer, size_t capacity) = 0;
  virtual std::string ErrorText() = 0;
  // Closes the current client's link only.
  virtual void CloseClient() = 0;
  // Closes the client's link and everything Init opened (any thread).
  virtual void CloseAll() = 0;
  virtual int RecvWithin(void* buffer, size_t capacity, int timeout_ms) = 0;
};

// The direct LAN link's ports (host order) and the listener's bind address
// (network order, 0 = all addresses). The defaults are the protocol's: TCP
// 8443 and the beacon on UDP 7777. Tests and the test driver move them.
struct LanPorts {
  uint16_t tunnel_port = 8443;
  uint16_t beacon_port = 7777;
  uint32_t bind_address = 0;
};
inline constexpr uint16_t kLanTunnelPort = 8443;
inline constexpr uint16_t kLanBeaconPort = 7777;

LanPorts GetLanPorts();
void SetLanPorts(const LanPorts& ports);

// ByteLink views for the handshakes.
class ClientByteLink : public ByteLink {
 public:
  explicit ClientByteLink(IClientCon& link) : link_(link) {}
  int Send(const void* data, size_t size) override { return link_.Send(data, size); }
  int Recv(void* data, size_t size, int timeout_ms) override { return link_.RecvWithin(data, size, timeout_ms); }

 private:
  IClientCon& link_;
};

class ServerByteLink : public ByteLink {
 public:
  explicit ServerByteLink(ICon& link) : link_(link) {}
  int Send(const void* data, size_t size) override { return link_.Send(data, size); }
  int Recv(void* data, size_t size, int timeout_ms) override { return link_.RecvWithin(data, size, timeout_ms); }

 private:
  ICon& link_;
};

}  // namespace zr
