// Name resolution and IPv4 address text, the same on both systems: the
// system's resolver (getaddrinfo) and inet_pton / inet_ntop, once the socket
// library was started (NetInit; nothing to do on Linux). Only the resolver's
// failure codes differ, and the backend maps them (WsaErrorFromResolver).
#include "zr/os/socket.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "common/backend.h"

namespace zr::os {

uint32_t ResolveIpv4(const std::string& name, int* error) {
  int ignored = 0;
  int& err = error ? *error : ignored;
  err = kWsaHostNotFound;
  if (name.empty()) return 0;
  if (!NetInit()) {
    err = kWsaNoRecovery;
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int r = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (r != 0 || !res) {
    if (r != 0) err = WsaErrorFromResolver(r);
    return 0;
  }
  err = 0;
  uint32_t addr = 0;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
      addr = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(res);
  return addr;
}

bool ParseIpv4Address(const std::string& text, uint32_t* addr) {
  if (!NetInit()) return false;
  in_addr a{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  if (addr) *addr = a.s_addr;
  return true;
}

std::string FormatIpv4(uint32_t addr) {
  if (!NetInit()) return "";
  in_addr a{};
  a.s_addr = addr;
  char buf[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &a, buf, sizeof(buf))) return "";
  return buf;
}

}  // namespace zr::os
