// A connected TCP pair on 127.0.0.1 for the protocol tests (the listener is
// bound to an ephemeral loopback port and closed once the pair is made).
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "zr/os/socket.h"

namespace zr::test {

struct Listener {
  os::SocketPtr socket;
  uint16_t port = 0;  // network order

  bool Open() {
    if (!os::NetInit()) return false;
    socket = os::Socket::Open(os::SocketKind::kTcp);
    if (!socket) return false;
    os::Ipv4Endpoint local;
    if (!os::ParseIpv4Address("127.0.0.1", &local.addr)) return false;
    if (socket->Bind(local) != 0 || socket->Listen(4) != 0) return false;
    os::Ipv4Endpoint bound;
    if (socket->GetLocal(&bound) != 0) return false;
    port = bound.port;
    return true;
  }
  // Host-order port for texts and command lines.
  int HostPort() const { return (port & 0xFF) << 8 | (port >> 8 & 0xFF); }
};

struct LoopbackPair {
  os::SocketPtr client;
  os::SocketPtr server;

  bool Make() {
    Listener l;
    if (!l.Open()) return false;
    os::Ipv4Endpoint to;
    os::ParseIpv4Address("127.0.0.1", &to.addr);
    to.port = l.port;
    std::thread accept([&] { server = l.socket->Accept(); });
    client = os::Socket::Open(os::SocketKind::kTcp);
    const bool connected = client && client->Connect(to) == 0;
    if (!connected) l.socket->Shutdown();
    accept.join();
    return connected && server != nullptr;
  }
};

}  // namespace zr::test
