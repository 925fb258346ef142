// Windows backend of the socket handle: Winsock 2.2.
//
// Sockets are made with WSASocketW (overlapped, not inheritable by child
// processes) and closed with closesocket only in ~Socket, when the last
// shared reference goes. Errors are Winsock's own numbers, copied from
// WSAGetLastError into the thread's LastSocketError right after the call.
//
// Cancelling. On Windows shutdown() does not wake a thread blocked in
// accept (nor in recvfrom on an unconnected UDP socket, where shutdown fails
// with WSAENOTCONN). Two ways were weighed:
//   - closesocket from the cancelling thread wakes every blocked call, but it
//     releases the handle value while other holders still have it; Windows
//     reuses handle values at once, so a late send/recv/closesocket through
//     an old holder would hit whatever socket or file got the value next.
//     Guarding every use with a lock cannot help, since the blocked call is
//     itself a use. Rejected.
//   - CancelIoEx on the socket's base handle cancels the I/O request that a
//     blocking Winsock call waits on (the call then fails with WSAEINTR or
//     ERROR_OPERATION_ABORTED, which we report as kWsaEintr). The handle
//     stays valid until the last holder lets go. Chosen.
// CancelIoEx only reaches a call that is already waiting, so Shutdown()
// first sets shut_; every call that may block counts itself in blocking_ and
// then checks shut_ (failing at once with kWsaEshutdown when set), and
// Shutdown repeats shutdown()+CancelIoEx until no caller is left inside
// (bounded, about a second). With sequentially consistent atomics a caller
// either sees shut_ or is seen by the repeat loop, so no call blocks after a
// Shutdown has returned. We issue no overlapped I/O of our own on these
// sockets, so CancelIoEx cancels nothing else.
//
// ICMP datagram sockets do not exist on Windows (its ping goes through IP
// Helper): Open(kIcmp) fails with kWsaEprotonosupport.
#include "zr/os/socket.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "common/backend.h"

namespace zr::os {

class Socket::BlockingScope {
 public:
  explicit BlockingScope(Socket* s) : s_(s) { s_->blocking_.fetch_add(1); }
  ~BlockingScope() { s_->blocking_.fetch_sub(1); }
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;
  // True once Shutdown was called: the call must not start.
  bool cancelled() const { return s_->shut_.load(); }

 private:
  Socket* s_;
};

namespace {

// _WSAIOR(IOC_WS2, 34): the base service provider's handle of a socket.
constexpr DWORD kSioBaseHandle = 0x48000022;

int Fail(int wsa) {
  SetLastSocketError(wsa);
  return -1;
}

// The last Winsock error, with a cancelled wait read as an interrupted call.
int FailWsa() {
  int e = WSAGetLastError();
  if (e == WSA_OPERATION_ABORTED) e = kWsaEintr;
  return Fail(e);
}

std::shared_ptr<Socket> Null(int wsa) {
  SetLastSocketError(wsa);
  return nullptr;
}

SOCKET Sock(intptr_t native) { return static_cast<SOCKET>(native); }

int ClampSize(size_t size) { return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size); }

sockaddr_in ToSockaddr(const Ipv4Endpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ep.addr;
  sa.sin_port = ep.port;
  return sa;
}

void FromSockaddr(const sockaddr_in& sa, Ipv4Endpoint* ep) {
  ep->addr = sa.sin_addr.s_addr;
  ep->port = sa.sin_port;
}

int SetOption(SOCKET s, int level, int name, const void* value, int size) {
  if (setsockopt(s, level, name, static_cast<const char*>(value), size) != 0) return FailWsa();
  return 0;
}

int SetIntOption(SOCKET s, int level, int name, int value) { return SetOption(s, level, name, &value, sizeof(value)); }

void NotInherited(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

std::once_flag g_net_once;
bool g_net_ok = false;

}  // namespace

int WsaErrorFromErrno(int errno_value) { return errno_value; }

bool NetInit() {
  std::call_once(g_net_once, [] {
    WSADATA data;
    g_net_ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  if (!g_net_ok) SetLastSocketError(kWsaEnetdown);
  return g_net_ok;
}

std::shared_ptr<Socket> Socket::Open(SocketKind kind) {
  if (!NetInit()) return nullptr;
  int type = SOCK_STREAM;
  int proto = IPPROTO_TCP;
  switch (kind) {
    case SocketKind::kTcp:
      break;
    case SocketKind::kUdp:
      type = SOCK_DGRAM;
      proto = IPPROTO_UDP;
      break;
    case SocketKind::kIcmp:
      return Null(kWsaEprotonosupport);
    case SocketKind::kRawIcmp:
      type = SOCK_RAW;
      proto = IPPROTO_ICMP;
      break;
  }
  SOCKET s = WSASocketW(AF_INET, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 do not know WSA_FLAG_NO_HANDLE_INHERIT.
    s = WSASocketW(AF_INET, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) NotInherited(s);
  }
  if (s == INVALID_SOCKET) {
    FailWsa();
    return nullptr;
  }
  auto* sock = new (std::nothrow) Socket(static_cast<Native>(s));
  if (!sock) {
    closesocket(s);
    return Null(kWsaEnobufs);
  }
  return std::shared_ptr<Socket>(sock);
}

std::shared_ptr<Socket> Socket::Adopt(Native native) {
  if (native == kInvalid) return Null(kWsaEnotsock);
  if (!NetInit()) return nullptr;
  // Only a socket is taken; on failure the caller keeps what it had.
  int type = 0;
  int len = sizeof(type);
  if (getsockopt(Sock(native), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0) {
    FailWsa();
    return nullptr;
  }
  auto* sock = new (std::nothrow) Socket(native);
  if (!sock) return Null(kWsaEnobufs);
  NotInherited(Sock(native));
  return std::shared_ptr<Socket>(sock);
}

Socket::Native Socket::DuplicateNative() const {
  WSAPROTOCOL_INFOW info;
  if (WSADuplicateSocketW(Sock(native_), GetCurrentProcessId(), &info) != 0) return kInvalid;
  const SOCKET dup = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
  return dup == INVALID_SOCKET ? kInvalid : Native(dup);
}

void Socket::CloseNative(Native native) {
  if (native != kInvalid) closesocket(Sock(native));
}

Socket::~Socket() {
  if (native_ != kInvalid) closesocket(Sock(native_));
}

int Socket::Bind(const Ipv4Endpoint& local) {
  sockaddr_in sa = ToSockaddr(local);
  if (::bind(Sock(native_), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return FailWsa();
  return 0;
}

int Socket::Listen(int backlog) {
  if (::listen(Sock(native_), backlog) != 0) return FailWsa();
  return 0;
}

std::shared_ptr<Socket> Socket::Accept(Ipv4Endpoint* peer) {
  BlockingScope scope(this);
  if (scope.cancelled()) return Null(kWsaEshutdown);
  sockaddr_in sa{};
  int len = sizeof(sa);
  SOCKET c = ::accept(Sock(native_), reinterpret_cast<sockaddr*>(&sa), &len);
  if (c == INVALID_SOCKET) {
    FailWsa();
    return nullptr;
  }
  NotInherited(c);
  auto* sock = new (std::nothrow) Socket(static_cast<Native>(c));
  if (!sock) {
    closesocket(c);
    return Null(kWsaEnobufs);
  }
  if (peer) {
    *peer = Ipv4Endpoint{};
    if (len >= static_cast<int>(sizeof(sa)) && sa.sin_family == AF_INET) FromSockaddr(sa, peer);
  }
  return std::shared_ptr<Socket>(sock);
}

int Socket::Connect(const Ipv4Endpoint& remote) {
  BlockingScope scope(this);
  if (scope.cancelled()) return Fail(kWsaEshutdown);
  sockaddr_in sa = ToSockaddr(remote);
  if (::connect(Sock(native_), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return FailWsa();
  return 0;
}

int Socket::Send(const void* data, size_t size) {
  BlockingScope scope(this);
  if (scope.cancelled()) return Fail(kWsaEshutdown);
  int n = ::send(Sock(native_), static_cast<const char*>(data), ClampSize(size), 0);
  return n == SOCKET_ERROR ? FailWsa() : n;
}

int Socket::SendNow(const void*, size_t) { return Fail(kWsaEwouldblock); }

int Socket::Recv(void* data, size_t size) {
  BlockingScope scope(this);
  if (scope.cancelled()) return Fail(kWsaEshutdown);
  int n = ::recv(Sock(native_), static_cast<char*>(data), ClampSize(size), 0);
  return n == SOCKET_ERROR ? FailWsa() : n;
}

int Socket::SendTo(const void* data, size_t size, const Ipv4Endpoint& to) {
  BlockingScope scope(this);
  if (scope.cancelled()) return Fail(kWsaEshutdown);
  sockaddr_in sa = ToSockaddr(to);
  int n = ::sendto(Sock(native_), static_cast<const char*>(data), ClampSize(size), 0, reinterpret_cast<sockaddr*>(&sa),
                   sizeof(sa));
  return n == SOCKET_ERROR ? FailWsa() : n;
}

int Socket::RecvFrom(void* data, size_t size, Ipv4Endpoint* from) {
  BlockingScope scope(this);
  if (scope.cancelled()) return Fail(kWsaEshutdown);
  sockaddr_in sa{};
  int len = sizeof(sa);
  int n =
      ::recvfrom(Sock(native_), static_cast<char*>(data), ClampSize(size), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n == SOCKET_ERROR) return FailWsa();
  if (from) {
    *from = Ipv4Endpoint{};
    if (len >= static_cast<int>(sizeof(sa)) && sa.sin_family == AF_INET) FromSockaddr(sa, from);
  }
  return n;
}

int Socket::SetNonBlocking(bool on) {
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(Sock(native_), FIONBIO, &mode) != 0) return FailWsa();
  return 0;
}

int Socket::SetRecvTimeoutMs(uint32_t ms) {
  DWORD v = ms;
  return SetOption(Sock(native_), SOL_SOCKET, SO_RCVTIMEO, &v, sizeof(v));
}

int Socket::SetSendTimeoutMs(uint32_t ms) {
  DWORD v = ms;
  return SetOption(Sock(native_), SOL_SOCKET, SO_SNDTIMEO, &v, sizeof(v));
}

int Socket::SetReuseAddr(bool on) { return SetIntOption(Sock(native_), SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }
int Socket::SetBroadcast(bool on) { return SetIntOption(Sock(native_), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }
int Socket::SetNoDelay(bool on) { return SetIntOption(Sock(native_), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
int Socket::SetSendBufferSize(int bytes) { return SetIntOption(Sock(native_), SOL_SOCKET, SO_SNDBUF, bytes); }
int Socket::SetRecvBufferSize(int bytes) { return SetIntOption(Sock(native_), SOL_SOCKET, SO_RCVBUF, bytes); }
int Socket::SetTtl(int ttl) { return SetIntOption(Sock(native_), IPPROTO_IP, IP_TTL, ttl); }
// The multicast options take DWORDs and structures of ws2ipdef.h (the
// Winsock 2 numbering, not the older winsock.h one).
int Socket::SetMulticastTtl(int ttl) { return SetIntOption(Sock(native_), IPPROTO_IP, IP_MULTICAST_TTL, ttl); }
int Socket::SetMulticastLoop(bool on) { return SetIntOption(Sock(native_), IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0); }

int Socket::JoinMulticastGroup(uint32_t group, uint32_t interface_addr) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = group;
  m.imr_interface.s_addr = interface_addr;
  return SetOption(Sock(native_), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
}

int Socket::SetMulticastInterface(uint32_t interface_addr) {
  in_addr a{};
  a.s_addr = interface_addr;
  return SetOption(Sock(native_), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a));
}

int Socket::GetLocal(Ipv4Endpoint* local) const {
  sockaddr_in sa{};
  int len = sizeof(sa);
  if (getsockname(Sock(native_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return FailWsa();
  if (len < static_cast<int>(sizeof(sa)) || sa.sin_family != AF_INET) return Fail(kWsaEafnosupport);
  if (local) FromSockaddr(sa, local);
  return 0;
}

int Socket::GetPeer(Ipv4Endpoint* peer) const {
  sockaddr_in sa{};
  int len = sizeof(sa);
  if (getpeername(Sock(native_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return FailWsa();
  if (len < static_cast<int>(sizeof(sa)) || sa.sin_family != AF_INET) return Fail(kWsaEafnosupport);
  if (peer) FromSockaddr(sa, peer);
  return 0;
}

int Socket::PendingError() {
  int so_error = 0;
  int len = sizeof(so_error);
  if (getsockopt(Sock(native_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
    return FailWsa();
  }
  return so_error;
}

bool Socket::WakeBlocked() {
  SOCKET s = Sock(native_);
  ::shutdown(s, SD_BOTH);
  SOCKET base = s;
  DWORD bytes = 0;
  if (WSAIoctl(s, kSioBaseHandle, nullptr, 0, &base, sizeof(base), &bytes, nullptr, nullptr) != 0 ||
      base == INVALID_SOCKET) {
    base = s;
  }
  return CancelIoEx(reinterpret_cast<HANDLE>(base), nullptr) != 0;
}

int Socket::Shutdown() {
  shut_send_.store(true);
  shut_.store(true);
  int rc = ::shutdown(Sock(native_), SD_BOTH);
  int err = rc == 0 ? 0 : WSAGetLastError();
  WakeBlocked();
  // Repeat until every caller that was inside a blocking call has left it.
  for (int i = 0; i < 1100 && blocking_.load() > 0; ++i) {
    if (i < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    WakeBlocked();
  }
  return rc == 0 ? 0 : Fail(err);
}

int Socket::ShutdownSend() {
  shut_send_.store(true);
  if (::shutdown(Sock(native_), SD_SEND) != 0) return FailWsa();
  return 0;
}

int Socket::Wait(int events, int timeout_ms) {
  BlockingScope scope(this);
  if (scope.cancelled()) return kErrored | (events & kReadable);
  SOCKET s = Sock(native_);
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  if (events & kReadable) FD_SET(s, &rd);
  if (events & kWritable) FD_SET(s, &wr);
  FD_SET(s, &ex);  // a failed connect shows here, not as writable
  timeval tv{};
  timeval* ptv = nullptr;
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ptv = &tv;
  }
  int n = select(0, &rd, &wr, &ex, ptv);
  if (n == SOCKET_ERROR) {
    // A Shutdown that cancelled the wait reads as a hang-up, as poll reports it on Linux.
    if (shut_.load()) return kErrored | (events & kReadable);
    return FailWsa();
  }
  int ready = 0;
  if (FD_ISSET(s, &rd)) ready |= kReadable;
  if (FD_ISSET(s, &wr)) ready |= kWritable;
  if (FD_ISSET(s, &ex)) ready |= kErrored;
  return ready;
}

// getaddrinfo reports the Winsock number itself (WSAHOST_NOT_FOUND, ...).
int WsaErrorFromResolver(int code) { return code; }

}  // namespace zr::os
