// The socket handle of the program.
//
// A Socket owns one descriptor and closes it when the last shared reference
// goes, never earlier, so a descriptor number that the system has handed out
// again is never touched by a thread that still held the old one. A thread
// that must be able to cancel another thread's blocking call keeps the socket
// in a SocketField: Cancel() takes the socket out of the field and shuts it
// down, which wakes a blocked accept/recv/connect on every system (close()
// does not on Linux); the blocked thread sees an error (a cancelled accept
// fails with kWsaEintr; a cancelled recv may also read as end of stream, 0),
// finds the field empty and ends, dropping the last reference.
//
// Every call reports failure as -1 (or null) and leaves the reason, in
// Winsock's numbering (WSAECONNREFUSED is 10061 on both systems), in
// LastSocketError() of the calling thread. Sends never raise SIGPIPE.
// Addresses and ports are IPv4 in network byte order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zr::os {

// Winsock error numbers, used as the one error numbering of the program.
inline constexpr int kWsaEintr = 10004;
inline constexpr int kWsaEbadf = 10009;
inline constexpr int kWsaEacces = 10013;
inline constexpr int kWsaEfault = 10014;
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaEmfile = 10024;
inline constexpr int kWsaEwouldblock = 10035;
inline constexpr int kWsaEinprogress = 10036;
inline constexpr int kWsaEalready = 10037;
inline constexpr int kWsaEnotsock = 10038;
inline constexpr int kWsaEdestaddrreq = 10039;
inline constexpr int kWsaEmsgsize = 10040;
inline constexpr int kWsaEprototype = 10041;
inline constexpr int kWsaEnoprotoopt = 10042;
inline constexpr int kWsaEprotonosupport = 10043;
inline constexpr int kWsaEsocktnosupport = 10044;
inline constexpr int kWsaEopnotsupp = 10045;
inline constexpr int kWsaEpfnosupport = 10046;
inline constexpr int kWsaEafnosupport = 10047;
inline constexpr int kWsaEaddrinuse = 10048;
inline constexpr int kWsaEaddrnotavail = 10049;
inline constexpr int kWsaEnetdown = 10050;
inline constexpr int kWsaEnetunreach = 10051;
inline constexpr int kWsaEnetreset = 10052;
inline constexpr int kWsaEconnaborted = 10053;
inline constexpr int kWsaEconnreset = 10054;
inline constexpr int kWsaEnobufs = 10055;
inline constexpr int kWsaEisconn = 10056;
inline constexpr int kWsaEnotconn = 10057;
inline constexpr int kWsaEshutdown = 10058;
inline constexpr int kWsaEtoomanyrefs = 10059;
inline constexpr int kWsaEtimedout = 10060;
inline constexpr int kWsaEconnrefused = 10061;
inline constexpr int kWsaEloop = 10062;
inline constexpr int kWsaEnametoolong = 10063;
inline constexpr int kWsaEhostdown = 10064;
inline constexpr int kWsaEhostunreach = 10065;
inline constexpr int kWsaEdquot = 10069;
inline constexpr int kWsaEstale = 10070;
inline constexpr int kWsaEremote = 10071;
// Name resolution: no such host; a temporary failure; a failure that will not pass.
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaTryAgain = 11002;
inline constexpr int kWsaNoRecovery = 11003;

// The calling thread's last socket error (Winsock numbering), and a way to set it.
int LastSocketError();
void SetLastSocketError(int wsa_error);

// The Winsock number for an errno value as the Linux backend maps it (EPIPE
// reads as kWsaEconnreset, unknown values as kWsaEinval). On Windows, where
// the calls report Winsock numbers themselves, the value comes back unchanged.
int WsaErrorFromErrno(int errno_value);

// Starts the socket library once per process (WSAStartup 2.2 on Windows;
// on Linux nothing is needed). Safe to call more than once.
bool NetInit();

struct Ipv4Endpoint {
  uint32_t addr = 0;  // network order
  uint16_t port = 0;  // network order
};

enum class SocketKind {
  kTcp,      // SOCK_STREAM
  kUdp,      // SOCK_DGRAM
  kIcmp,     // ICMP datagram socket (unprivileged ping); may be refused
  kRawIcmp,  // raw ICMP socket (needs privilege)
};

// Event bits for Socket::Wait.
inline constexpr int kReadable = 1;
inline constexpr int kWritable = 2;
inline constexpr int kErrored = 4;

class Socket {
 public:
  using Native = intptr_t;
  static constexpr Native kInvalid = -1;

  // A new socket, or null with LastSocketError() set.
  static std::shared_ptr<Socket> Open(SocketKind kind);
  // Takes ownership of a socket descriptor the caller already has; null with
  // LastSocketError() set (and nothing taken) when it is not an open socket.
  static std::shared_ptr<Socket> Adopt(Native native);

  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Native native() const { return native_; }

  int Bind(const Ipv4Endpoint& local);
  int Listen(int backlog);
  // The accepted connection, or null with LastSocketError() set.
  std::shared_ptr<Socket> Accept(Ipv4Endpoint* peer = nullptr);
  // Blocking or non-blocking according to SetNonBlocking; a non-blocking
  // connect in progress fails with kWsaEwouldblock (as Winsock reports it;
  // callers may also accept kWsaEinprogress).
  int Connect(const Ipv4Endpoint& remote);

  // Bytes sent (may be fewer than asked), or -1. Never raises SIGPIPE.
  int Send(const void* data, size_t size);
  // Send that never waits, on a blocking socket too: the bytes the socket
  // takes now, or -1 (kWsaEwouldblock when it has no room now). Windows has
  // no such call on a blocking socket and always reports kWsaEwouldblock.
  int SendNow(const void* data, size_t size);
  // Bytes received, 0 when the peer closed, or -1 (kWsaEtimedout after the
  // receive time-out).
  int Recv(void* data, size_t size);
  int SendTo(const void* data, size_t size, const Ipv4Endpoint& to);
  int RecvFrom(void* data, size_t size, Ipv4Endpoint* from);

  int SetNonBlocking(bool on);
  // SO_RCVTIMEO in milliseconds; 0 means none.
  int SetRecvTimeoutMs(uint32_t ms);
  int SetSendTimeoutMs(uint32_t ms);
  int SetReuseAddr(bool on);
  int SetBroadcast(bool on);
  int SetNoDelay(bool on);
  int SetSendBufferSize(int bytes);
  int SetRecvBufferSize(int bytes);
  // IP_TTL of outgoing packets.
  int SetTtl(int ttl);

  // UDP multicast. SetMulticastTtl is IP_MULTICAST_TTL, SetMulticastLoop
  // IP_MULTICAST_LOOP (whether our own multicasts come back to this host).
  // JoinMulticastGroup is IP_ADD_MEMBERSHIP of `group` on the interface that
  // has the address `interface_addr` (0: the system picks the interface by
  // its route to the group, and fails when there is none).
  // SetMulticastInterface is IP_MULTICAST_IF: the interface (named by its
  // address) that multicasts leave by. Linux picks that interface by route
  // even for a socket bound to another interface's address, so a sender
  // bound to one interface names it here as well; Windows already sends by
  // the bound address's interface, and the option says the same.
  int SetMulticastTtl(int ttl);
  int SetMulticastLoop(bool on);
  int JoinMulticastGroup(uint32_t group, uint32_t interface_addr);
  int SetMulticastInterface(uint32_t interface_addr);

  int GetLocal(Ipv4Endpoint* local) const;
  int GetPeer(Ipv4Endpoint* peer) const;
  // The pending error (SO_ERROR) in Winsock numbering, 0 when none; -1 when
  // the query itself failed.
  int PendingError();

  // Shuts down both directions; a call blocked on this socket in another
  // thread (accept, connect, send, recv, recvfrom, Wait) returns, and later
  // calls fail or read end of stream at once. The descriptor stays open until
  // the last reference goes.
  int Shutdown();
  // Shuts down the sending direction only (the peer reads end of stream).
  int ShutdownSend();

  // Waits up to timeout_ms (a negative value waits without limit) for any of
  // the events; returns the events that are ready (kErrored included when the
  // socket has an error or hung up), 0 on time-out, -1 on failure.
  int Wait(int events, int timeout_ms);

  // A second descriptor of the same socket (port, bindings and all) for a
  // library that takes over and closes the descriptor it is given; this
  // Socket keeps and closes its own. kInvalid on failure.
  Native DuplicateNative() const;
  // Closes a duplicate that was never handed over.
  static void CloseNative(Native native);

 private:
  explicit Socket(Native native) : native_(native) {}
  // Counts a call that may block, so Shutdown can repeat its wake-up until
  // no caller is left inside (closes the race with a caller just entering).
  class BlockingScope;
  bool WakeBlocked();

  Native native_;
  std::atomic<bool> shut_{false};       // Shutdown() was called
  std::atomic<bool> shut_send_{false};  // Shutdown() or ShutdownSend() was called
  std::atomic<int> blocking_{0};        // callers inside a call that may block
};

using SocketPtr = std::shared_ptr<Socket>;

// A socket that another thread may cancel. Get() gives a strong reference
// for the duration of a use; Cancel() empties the field and shuts the socket
// down, waking any thread blocked on it; the descriptor closes when the last
// user lets go. An empty field is never closed.
class SocketField {
 public:
  SocketField() = default;
  explicit SocketField(SocketPtr s) : s_(std::move(s)) {}
  SocketField(const SocketField&) = delete;
  SocketField& operator=(const SocketField&) = delete;

  SocketPtr Get() const {
    std::lock_guard<std::mutex> g(m_);
    return s_;
  }
  void Set(SocketPtr s) {
    std::lock_guard<std::mutex> g(m_);
    s_.swap(s);
  }
  // Takes the socket out without shutting it down.
  SocketPtr Take() {
    std::lock_guard<std::mutex> g(m_);
    return std::move(s_);
  }
  // Takes the socket out and shuts it down; true when there was one.
  bool Cancel();
  bool empty() const { return Get() == nullptr; }

 private:
  mutable std::mutex m_;
  SocketPtr s_;
};

// SendNow on the socket a field holds, for a caller whose rest goes by Send:
// the bytes taken now, or 0 (no socket, no room now, or an error that Send
// will meet again); the calling thread's last socket error stays as it was.
inline int TrySendNow(const SocketField& field, const void* data, size_t size) {
  SocketPtr s = field.Get();
  if (!s) return 0;
  const int err = LastSocketError();
  const int n = s->SendNow(data, size);
  if (n > 0) return n;
  SetLastSocketError(err);
  return 0;
}

// The first IPv4 address the system's name resolution gives for the name
// (network order), or 0. With `error`: 0 on success, else the Winsock
// number of the failure (kWsaHostNotFound for a name that does not exist).
uint32_t ResolveIpv4(const std::string& name, int* error = nullptr);

// Text <-> address (network order) for dotted quads; false/"" on bad input.
bool ParseIpv4Address(const std::string& text, uint32_t* addr);
std::string FormatIpv4(uint32_t addr);

}  // namespace zr::os
