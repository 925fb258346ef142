// Socket helpers of the tunnel links, over the OS layer's socket handle.
//
// IPv4 addresses and ports are in network order unless said. Errors use the
// Winsock numbering of zr::os (10061 is a refused connection on every
// system). No state is kept; any thread. Blocking helpers block the calling
// thread only; another thread ends such a wait by cancelling the socket's
// SocketField (CloseSocketField).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zr/os/socket.h"

namespace zr {

// The first IPv4 address name resolution (getaddrinfo) gives, or 0. With
// `error`: 0, or the resolver's Winsock number (11001 for a host that does
// not exist).
uint32_t ResolveHost(const std::string& name, int* error = nullptr);

// Dotted decimal text of an address.
std::string IpToString(uint32_t address);

// True when the whole text is a dotted quad of 0..255 without leading zeros.
bool IsIpv4Text(std::string_view text);

// The local address the system would use toward the Internet: a UDP socket
// "connected" to 8.8.8.8:80 (nothing is sent) and asked for its local
// address; 0 when that fails (no route, no network).
uint32_t GetLocalIp();
// The same toward any address and port (network order).
uint32_t GetLocalIpToward(uint32_t address, uint16_t port);

// Binds the socket to *address (GetLocalIp() when it is 0) and a random port
// 2000 + ddd with each digit 1..9, stored into *port (host order). "" on
// success, else "Fail to get local address err=%d" or
// "Client fail to bind err=%d" with the socket error; one try only.
std::string BindRandomPort(os::Socket& socket, uint32_t* address, uint16_t* port);

// Receives exactly `count` bytes, waiting at most `seconds` for each receive
// (0: no limit). Returns count; the bytes received so far when the peer
// closed first; -1 on an error or the time-out. The receive time-out is set
// back to none on every return.
int RecvAll(os::Socket& socket, void* buffer, int count, int seconds);

// Connects within timeout_ms (5 seconds for the cloud link). 0 when
// connected (the socket is back in blocking mode); the socket error (10061
// when refused); 110 when nothing happened in time; 111 when the wait ended
// neither writable nor in error. On failure the socket stays non-blocking;
// the caller closes it.
int ConnectWithTimeout(os::Socket& socket, const os::Ipv4Endpoint& remote, int timeout_ms = 5000);

// Stops whatever uses the socket of the field: empties the field and shuts
// the socket down, which wakes a thread blocked on it; the descriptor closes
// when its last holder lets go, so a reused descriptor number is never
// closed or read by mistake. An empty field is left alone. True when there
// was a socket.
bool CloseSocketField(os::SocketField& field);

// RFC 1071 checksum of the bytes, read as 16-bit words in memory order; store
// it into the packet in memory order (memcpy), not through htons.
uint16_t InternetChecksum(const void* data, size_t length);

}  // namespace zr
