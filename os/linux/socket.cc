// Linux backend of the socket handle: BSD sockets with Winsock's behaviour.
//
// Every descriptor is made close-on-exec (SOCK_CLOEXEC on socket/accept4,
// FD_CLOEXEC on adopted ones) and closed only in ~Socket, that is when the
// last shared reference goes; no other path closes it, so a descriptor number
// the kernel hands out again is never touched through an old handle.
//
// Errors: every failing call stores the Winsock number of errno in the
// calling thread's LastSocketError (table in WsaErrorFromErrno). A few cases
// read the way Winsock reports them rather than by the plain table:
//   - EAGAIN on a blocking socket means SO_RCVTIMEO/SO_SNDTIMEO ran out:
//     kWsaEtimedout (a blocking connect that ran out of SO_SNDTIMEO gives
//     EINPROGRESS, also read as kWsaEtimedout);
//   - a non-blocking connect in progress is kWsaEwouldblock;
//   - EPIPE from a send is kWsaEshutdown after our own Shutdown/ShutdownSend
//     and kWsaEconnreset otherwise (the peer reset or closed the connection);
//   - EINTR from a signal is never reported: the call is repeated (a connect
//     goes on in the kernel, so we wait for its outcome with poll).
// Sends pass MSG_NOSIGNAL, so a closed peer never raises SIGPIPE.
//
// Cancelling: Shutdown() is shutdown(SHUT_RDWR), which wakes a thread
// blocked in accept (the listener goes to CLOSE: EINVAL, which we report as
// kWsaEintr, Winsock's number for a cancelled blocking call), recv/recvfrom
// (end of stream, also on an unconnected UDP socket, where the call itself
// reports ENOTCONN but still marks the socket shut and wakes its waiters),
// connect (the attempt is aborted), send and poll. A caller that was just
// entering such a call when shutdown ran could start a fresh connect on the
// reset socket; so every call that may block counts itself in blocking_, and
// Shutdown repeats shutdown() until no caller is left inside (bounded, about
// a second). The atomics are sequentially consistent: a caller either sees
// the shut state in the kernel or is seen by the repeat loop.
#include "zr/os/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include "common/backend.h"
#include "zr/os/clock.h"

namespace zr::os {

class Socket::BlockingScope {
 public:
  explicit BlockingScope(Socket* s) : s_(s) { s_->blocking_.fetch_add(1); }
  ~BlockingScope() { s_->blocking_.fetch_sub(1); }
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  Socket* s_;
};

namespace {

struct ErrnoWsa {
  int err;
  int wsa;
};

// errno values the socket calls can give, with the Winsock number for each.
constexpr ErrnoWsa kErrnoTable[] = {
    {EINTR, kWsaEintr},
    {EBADF, kWsaEbadf},
    {EACCES, kWsaEacces},
    {EPERM, kWsaEacces},
    {EFAULT, kWsaEfault},
    {EINVAL, kWsaEinval},
    {EMFILE, kWsaEmfile},
    {ENFILE, kWsaEmfile},
    {EAGAIN, kWsaEwouldblock},
    {EWOULDBLOCK, kWsaEwouldblock},
    {EINPROGRESS, kWsaEinprogress},
    {EALREADY, kWsaEalready},
    {ENOTSOCK, kWsaEnotsock},
    {EDESTADDRREQ, kWsaEdestaddrreq},
    {EMSGSIZE, kWsaEmsgsize},
    {EPROTOTYPE, kWsaEprototype},
    {ENOPROTOOPT, kWsaEnoprotoopt},
    {EPROTONOSUPPORT, kWsaEprotonosupport},
    {ESOCKTNOSUPPORT, kWsaEsocktnosupport},
    {EOPNOTSUPP, kWsaEopnotsupp},
    {ENOTSUP, kWsaEopnotsupp},
    {EPFNOSUPPORT, kWsaEpfnosupport},
    {EAFNOSUPPORT, kWsaEafnosupport},
    {EADDRINUSE, kWsaEaddrinuse},
    {EADDRNOTAVAIL, kWsaEaddrnotavail},
    {ENETDOWN, kWsaEnetdown},
    {ENODEV, kWsaEnetdown},
    {ENETUNREACH, kWsaEnetunreach},
    {ENETRESET, kWsaEnetreset},
    {ECONNABORTED, kWsaEconnaborted},
    {EPROTO, kWsaEconnaborted},
    {ECONNRESET, kWsaEconnreset},
    {EPIPE, kWsaEconnreset},
    {ENOBUFS, kWsaEnobufs},
    {ENOMEM, kWsaEnobufs},
    {EISCONN, kWsaEisconn},
    {ENOTCONN, kWsaEnotconn},
    {ESHUTDOWN, kWsaEshutdown},
    {ETOOMANYREFS, kWsaEtoomanyrefs},
    {ETIMEDOUT, kWsaEtimedout},
    {ECONNREFUSED, kWsaEconnrefused},
    {ELOOP, kWsaEloop},
    {ENAMETOOLONG, kWsaEnametoolong},
    {EHOSTDOWN, kWsaEhostdown},
    {EHOSTUNREACH, kWsaEhostunreach},
    {ENONET, kWsaEhostunreach},
    {EDQUOT, kWsaEdquot},
    {ESTALE, kWsaEstale},
    {EREMOTE, kWsaEremote},
};

int Fail(int wsa) {
  SetLastSocketError(wsa);
  return -1;
}

int FailErrno(int err) { return Fail(WsaErrorFromErrno(err)); }

int Fd(intptr_t native) { return static_cast<int>(native); }

bool IsNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK) != 0;
}

// The Winsock number for a failed send/recv/accept on fd.
int IoError(int fd, int err) {
  if ((err == EAGAIN || err == EWOULDBLOCK) && !IsNonBlocking(fd)) return kWsaEtimedout;
  return WsaErrorFromErrno(err);
}

size_t ClampSize(size_t size) { return size > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : size; }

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

int SetIntOption(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof(value)) != 0) return FailErrno(errno);
  return 0;
}

int SetTimeoutOption(int fd, int name, uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, name, &tv, sizeof(tv)) != 0) return FailErrno(errno);
  return 0;
}

// Waits for fd with poll, repeating after EINTR with the time left; the
// poll revents, 0 on time-out, -1 (errno set) on failure.
int PollFor(int fd, short events, int timeout_ms) {
  const uint64_t start = SystemTickCount64();
  for (;;) {
    int left = timeout_ms;
    if (timeout_ms >= 0) {
      uint64_t spent = SystemTickCount64() - start;
      left = spent >= static_cast<uint64_t>(timeout_ms) ? 0 : timeout_ms - static_cast<int>(spent);
    }
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, left);
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

std::shared_ptr<Socket> Null(int wsa) {
  SetLastSocketError(wsa);
  return nullptr;
}

}  // namespace

int WsaErrorFromErrno(int errno_value) {
  for (const auto& e : kErrnoTable) {
    if (e.err == errno_value) return e.wsa;
  }
  return kWsaEinval;
}

bool NetInit() { return true; }

std::shared_ptr<Socket> Socket::Open(SocketKind kind) {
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
      type = SOCK_DGRAM;
      proto = IPPROTO_ICMP;
      break;
    case SocketKind::kRawIcmp:
      type = SOCK_RAW;
      proto = IPPROTO_ICMP;
      break;
  }
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, proto);
  if (fd < 0) return Null(WsaErrorFromErrno(errno));
  auto* s = new (std::nothrow) Socket(fd);
  if (!s) {
    ::close(fd);
    return Null(kWsaEnobufs);
  }
  return std::shared_ptr<Socket>(s);
}

std::shared_ptr<Socket> Socket::Adopt(Native native) {
  if (native < 0 || native > INT_MAX) return Null(kWsaEnotsock);
  int fd = Fd(native);
  // Only a socket is taken; on failure the caller keeps what it had.
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return Null(WsaErrorFromErrno(errno));
  int fl = fcntl(fd, F_GETFD);
  if (fl < 0) return Null(WsaErrorFromErrno(errno));
  if ((fl & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
  auto* s = new (std::nothrow) Socket(native);
  if (!s) return Null(kWsaEnobufs);  // ownership was not taken: the caller still has it
  return std::shared_ptr<Socket>(s);
}

Socket::Native Socket::DuplicateNative() const {
  const int dup = fcntl(Fd(native_), F_DUPFD_CLOEXEC, 0);
  return dup < 0 ? kInvalid : Native(dup);
}

void Socket::CloseNative(Native native) {
  if (native != kInvalid) ::close(Fd(native));
}

Socket::~Socket() {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (native_ >= 0) ::close(Fd(native_));
}

int Socket::Bind(const Ipv4Endpoint& local) {
  sockaddr_in sa = ToSockaddr(local);
  if (::bind(Fd(native_), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return FailErrno(errno);
  return 0;
}

int Socket::Listen(int backlog) {
  if (::listen(Fd(native_), backlog) != 0) return FailErrno(errno);
  return 0;
}

std::shared_ptr<Socket> Socket::Accept(Ipv4Endpoint* peer) {
  BlockingScope scope(this);
  const int fd = Fd(native_);
  // Winsock's accepted socket keeps the listener's blocking mode; Linux's does not.
  int flags = SOCK_CLOEXEC;
  if (IsNonBlocking(fd)) flags |= SOCK_NONBLOCK;
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    int c = accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, flags);
    if (c < 0) {
      if (errno == EINTR) continue;
      // The listener was shut down under us: an interrupted call, as on Windows.
      if (errno == EINVAL && shut_.load()) return Null(kWsaEintr);
      return Null(IoError(fd, errno));
    }
    auto* s = new (std::nothrow) Socket(c);
    if (!s) {
      ::close(c);
      return Null(kWsaEnobufs);
    }
    if (peer) {
      *peer = Ipv4Endpoint{};
      if (len >= sizeof(sa) && sa.sin_family == AF_INET) FromSockaddr(sa, peer);
    }
    return std::shared_ptr<Socket>(s);
  }
}

int Socket::Connect(const Ipv4Endpoint& remote) {
  BlockingScope scope(this);
  const int fd = Fd(native_);
  sockaddr_in sa = ToSockaddr(remote);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return 0;
  int err = errno;
  if (err == EINPROGRESS) return Fail(IsNonBlocking(fd) ? kWsaEwouldblock : kWsaEtimedout);
  if (err == EPIPE && shut_.load()) return Fail(kWsaEshutdown);  // connect after Shutdown
  if (err != EINTR) return FailErrno(err);
  // A signal interrupted a blocking connect; the kernel goes on with it.
  if (IsNonBlocking(fd)) return Fail(kWsaEwouldblock);
  if (PollFor(fd, POLLOUT, -1) < 0) return FailErrno(errno);
  int so_error = 0;
  socklen_t len = sizeof(so_error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return FailErrno(errno);
  return so_error == 0 ? 0 : FailErrno(so_error);
}

int Socket::Send(const void* data, size_t size) {
  BlockingScope scope(this);
  const int fd = Fd(native_);
  for (;;) {
    ssize_t n = ::send(fd, data, ClampSize(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EPIPE) return Fail(shut_send_.load() ? kWsaEshutdown : kWsaEconnreset);
    return Fail(IoError(fd, errno));
  }
}

int Socket::SendNow(const void* data, size_t size) {
  const int fd = Fd(native_);
  for (;;) {
    ssize_t n = ::send(fd, data, ClampSize(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EPIPE) return Fail(shut_send_.load() ? kWsaEshutdown : kWsaEconnreset);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(kWsaEwouldblock);
    return Fail(WsaErrorFromErrno(errno));
  }
}

int Socket::Recv(void* data, size_t size) {
  BlockingScope scope(this);
  const int fd = Fd(native_);
  for (;;) {
    ssize_t n = ::recv(fd, data, ClampSize(size), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    return Fail(IoError(fd, errno));
  }
}

int Socket::SendTo(const void* data, size_t size, const Ipv4Endpoint& to) {
  BlockingScope scope(this);
  const int fd = Fd(native_);
  sockaddr_in sa = ToSockaddr(to);
  for (;;) {
    ssize_t n = ::sendto(fd, data, ClampSize(size), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EPIPE) return Fail(shut_send_.load() ? kWsaEshutdown : kWsaEconnreset);
    return Fail(IoError(fd, errno));
  }
}

int Socket::RecvFrom(void* data, size_t size, Ipv4Endpoint* from) {
  BlockingScope scope(this);
  const int fd = Fd(native_);
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ssize_t n = ::recvfrom(fd, data, ClampSize(size), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      if (from) {
        *from = Ipv4Endpoint{};
        if (len >= sizeof(sa) && sa.sin_family == AF_INET) FromSockaddr(sa, from);
      }
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    return Fail(IoError(fd, errno));
  }
}

int Socket::SetNonBlocking(bool on) {
  const int fd = Fd(native_);
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return FailErrno(errno);
  int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (want != fl && fcntl(fd, F_SETFL, want) != 0) return FailErrno(errno);
  return 0;
}

int Socket::SetRecvTimeoutMs(uint32_t ms) { return SetTimeoutOption(Fd(native_), SO_RCVTIMEO, ms); }
int Socket::SetSendTimeoutMs(uint32_t ms) { return SetTimeoutOption(Fd(native_), SO_SNDTIMEO, ms); }
int Socket::SetReuseAddr(bool on) { return SetIntOption(Fd(native_), SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }
int Socket::SetBroadcast(bool on) { return SetIntOption(Fd(native_), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }
int Socket::SetNoDelay(bool on) { return SetIntOption(Fd(native_), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
int Socket::SetSendBufferSize(int bytes) { return SetIntOption(Fd(native_), SOL_SOCKET, SO_SNDBUF, bytes); }
int Socket::SetRecvBufferSize(int bytes) { return SetIntOption(Fd(native_), SOL_SOCKET, SO_RCVBUF, bytes); }
int Socket::SetTtl(int ttl) { return SetIntOption(Fd(native_), IPPROTO_IP, IP_TTL, ttl); }
int Socket::SetMulticastTtl(int ttl) { return SetIntOption(Fd(native_), IPPROTO_IP, IP_MULTICAST_TTL, ttl); }
int Socket::SetMulticastLoop(bool on) { return SetIntOption(Fd(native_), IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0); }

int Socket::JoinMulticastGroup(uint32_t group, uint32_t interface_addr) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = group;
  m.imr_interface.s_addr = interface_addr;
  if (setsockopt(Fd(native_), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0) return FailErrno(errno);
  return 0;
}

int Socket::SetMulticastInterface(uint32_t interface_addr) {
  in_addr a{};
  a.s_addr = interface_addr;
  if (setsockopt(Fd(native_), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) != 0) return FailErrno(errno);
  return 0;
}

int Socket::GetLocal(Ipv4Endpoint* local) const {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (getsockname(Fd(native_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return FailErrno(errno);
  if (len < sizeof(sa) || sa.sin_family != AF_INET) return Fail(kWsaEafnosupport);
  if (local) FromSockaddr(sa, local);
  return 0;
}

int Socket::GetPeer(Ipv4Endpoint* peer) const {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (getpeername(Fd(native_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return FailErrno(errno);
  if (len < sizeof(sa) || sa.sin_family != AF_INET) return Fail(kWsaEafnosupport);
  if (peer) FromSockaddr(sa, peer);
  return 0;
}

int Socket::PendingError() {
  int so_error = 0;
  socklen_t len = sizeof(so_error);
  if (getsockopt(Fd(native_), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return FailErrno(errno);
  return so_error == 0 ? 0 : WsaErrorFromErrno(so_error);
}

bool Socket::WakeBlocked() { return ::shutdown(Fd(native_), SHUT_RDWR) == 0; }

int Socket::Shutdown() {
  shut_send_.store(true);
  shut_.store(true);
  int rc = ::shutdown(Fd(native_), SHUT_RDWR);
  int err = errno;
  // Repeat until every caller that was inside a blocking call has left it.
  for (int i = 0; i < 1100 && blocking_.load() > 0; ++i) {
    if (i < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    WakeBlocked();
  }
  return rc == 0 ? 0 : FailErrno(err);
}

int Socket::ShutdownSend() {
  shut_send_.store(true);
  if (::shutdown(Fd(native_), SHUT_WR) != 0) return FailErrno(errno);
  return 0;
}

int Socket::Wait(int events, int timeout_ms) {
  BlockingScope scope(this);
  const int fd = Fd(native_);
  short want = 0;
  if (events & kReadable) want |= POLLIN;
  if (events & kWritable) want |= POLLOUT;
  int r = PollFor(fd, want, timeout_ms < 0 ? -1 : timeout_ms);
  if (r < 0) return FailErrno(errno);
  if (r & POLLNVAL) return Fail(kWsaEnotsock);
  int ready = 0;
  if ((events & kReadable) && (r & POLLIN)) ready |= kReadable;
  if ((events & kWritable) && (r & POLLOUT)) ready |= kWritable;
  if (r & (POLLERR | POLLHUP)) ready |= kErrored;
  return ready;
}

int WsaErrorFromResolver(int code) {
  if (code == EAI_AGAIN) return kWsaTryAgain;
  if (code == EAI_FAIL || code == EAI_MEMORY || code == EAI_SYSTEM) return kWsaNoRecovery;
  return kWsaHostNotFound;
}

}  // namespace zr::os
