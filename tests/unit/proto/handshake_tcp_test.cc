// The handshake and records over a loopback TCP pair of the OS layer's
// sockets (SocketByteLink), including the peer closing during the handshake.
#include <gtest/gtest.h>

#include <thread>

#include "engine/config/deployment.h"
#include "engine/proto/handshake.h"
#include "engine/proto/handshake_records.h"
#include "engine/proto/socket_link.h"
#include "handshake_fakes.h"
#include "loopback.h"
#include "test_deployment.h"

namespace zr {
namespace {

// Runs the handshake over real loopback sockets. TcpDuo holds the deployment, the socket pair, the
// fake environments and both sides' parameters and results. A test makes the pair, adjusts the
// fields, wraps the sockets in links and calls Go, which runs the server on a second thread and
// the client on the calling one. Results may be read once Go has returned. The closing tests
// replace one side with a short scripted thread and drive the other side directly.
struct TcpDuo {
  test::ScopedDeployment deployment;
  test::LoopbackPair pair;
  test::FakeClientEnv cenv;
  test::FakeServerEnv senv;
  ClientHandshakeParams cparams;
  ServerHandshakeParams sparams;
  test::TunnelEnd client{RecordDirection::kClientToServer};
  test::TunnelEnd server{RecordDirection::kServerToClient};
  ClientHandshakeResult cres;
  ServerHandshakeResult sres;

  TcpDuo() {
    // The client's key equals the key of the selected entry below, so the handshake succeeds
    // unless a test changes something.
    cparams.pairing_key = test::KeyText(5);
    cparams.device_id = "CliTcp1";
    cparams.recv_timeout_ms = 5000;
    sparams.recv_timeout_ms = 5000;
    sparams.reject_wait_ms = 10;
    senv.selected = test::Entry(9, test::KeyText(5), "Desk", "");
  }

  void Go(SocketByteLink& cl, SocketByteLink& sl) {
    std::thread t([&] {
      sparams.peer_check.marker = PeerCheckMarker(&sparams.peer_check.error);
      sres = RunServerHandshake(sl, senv, sparams, &server.send, &server.receive);
      // Shutting down after a failure ends a receive the client may still be waiting in; otherwise
      // it would last until the 5000 ms time-out.
      if (!sres.error.empty()) sl.socket()->Shutdown();
    });
    cparams.peer_check.marker = PeerCheckMarker(&cparams.peer_check.error);
    cres = RunClientHandshake(cl, cenv, cparams, &client.send, &client.receive);
    if (!cres.error.empty()) cl.socket()->Shutdown();
    // The thread writes sres and uses both links by reference, so nothing may read the result or
    // leave this method before the join.
    t.join();
    client.plain = cres.plain;
    server.plain = sres.plain;
  }
};

TEST(HandshakeTcp, FullHandshakeThenRecordsBothWays) {
  TcpDuo d;
  ASSERT_TRUE(d.pair.Make());
  d.senv.password = "bG9vcGJhY2s_";
  d.cparams.password = "bG9vcGJhY2s_";
  d.senv.permission = 3;
  SocketByteLink cl(d.pair.client), sl(d.pair.server);
  d.Go(cl, sl);
  // A side that failed has no usable record state, so the test must stop here before
  // ExchangeRecords.
  ASSERT_EQ(d.cres.error, "");
  ASSERT_EQ(d.sres.error, "");
  EXPECT_EQ(d.cres.offer_ip, "192.168.119.101");
  EXPECT_EQ(d.cres.server_device_id, "SrvDev1");
  test::ExchangeRecords(d.client, d.server, cl, sl);
  // A successful handshake sets the process-wide tunnel addresses; resetting them keeps later
  // tests independent.
  TunnelAddresses::Reset();
}

TEST(HandshakeTcp, RejectionsReachTheClient) {
  struct Case {
    const char* name;
    const char* server_password;
    const char* stored_hw;
    const char* client_error;
    const char* server_error;
  };
  // Each row has one cause. In the second row the server has no password, so the client's "mine"
  // is ignored and only the stored id "OldOne" against "CliTcp1" leads to the refusal.
  const Case cases[] = {
      {"wrong password", "other", "", "Invalid password, please verify and try again", "Wrong password from Desk"},
      {"changed device", "", "OldOne", "Client device need confirming on server side", "Connection rejected: Desk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpDuo d;
    ASSERT_TRUE(d.pair.Make());
    d.senv.password = c.server_password;
    d.cparams.password = "mine";
    d.senv.selected->hw_id = c.stored_hw;
    SocketByteLink cl(d.pair.client), sl(d.pair.server);
    d.Go(cl, sl);
    // The server shuts its socket down right after failing, so this text also shows that the
    // rejection record got through first.
    EXPECT_EQ(d.cres.error, c.client_error);
    EXPECT_EQ(d.sres.error, c.server_error);
  }
}

TEST(HandshakeTcp, PeerClosingMidHandshake) {
  {
    // The server goes away after its first record: the client reads end of stream.
    TcpDuo d;
    ASSERT_TRUE(d.pair.Make());
    std::thread peer([&] {
      ServerInitRecord init;
      const HandshakeBlock b = init.Encode();
      SocketByteLink link(d.pair.server);
      SendAll(link, b.data(), b.size());
      uint8_t some[64];
      // Waiting for part of the client's 128-byte answer keeps the shutdown from coming before the
      // client has replied.
      link.Recv(some, sizeof some, 5000);
      d.pair.server->Shutdown();
    });
    SocketByteLink cl(d.pair.client);
    d.cparams.peer_check.marker = PeerCheckMarker(&d.cparams.peer_check.error);
    d.cres = RunClientHandshake(cl, d.cenv, d.cparams, &d.client.send, &d.client.receive);
    peer.join();
    // The peer may shut down with part of the answer unread, and the test accepts either text the
    // client can derive from that.
    EXPECT_TRUE(d.cres.error == "Connection refused by server." || d.cres.error == "Connection closed by server.")
        << d.cres.error;
  }
  {
    // The client sends half its answer and closes.
    TcpDuo d;
    ASSERT_TRUE(d.pair.Make());
    std::thread peer([&] {
      uint8_t init[128];
      SocketByteLink link(d.pair.client);
      // The whole first record is taken before answering, so the server has finished sending and
      // is waiting for the client's record.
      RecvExact(link, init, sizeof init, 5000);
      const uint8_t half[64] = {};
      SendAll(link, half, sizeof half);
      // Only the sending direction is closed: the server gets 64 of 128 bytes, then end of stream,
      // and reports the 64 in its error.
      d.pair.client->ShutdownSend();
    });
    SocketByteLink sl(d.pair.server);
    d.sparams.peer_check.marker = PeerCheckMarker(&d.sparams.peer_check.error);
    d.sres = RunServerHandshake(sl, d.senv, d.sparams, &d.server.send, &d.server.receive);
    peer.join();
    EXPECT_EQ(d.sres.error, "Authentication err: read 64");
  }
}

}  // namespace
}  // namespace zr
