// The socket handle over loopback, on both systems: data both ways, Winsock
// error numbers for the failures the engine acts on (refused, timed out,
// peer gone, would block), cancelling a blocked call from another thread,
// and the rule that the descriptor closes only with its last holder.
#include "zr/os/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zr::os {
namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// The address is in network byte order, as Bind and the endpoint comparisons use it.
uint32_t Loopback() {
  uint32_t a = 0;
  EXPECT_TRUE(ParseIpv4Address("127.0.0.1", &a));
  return a;
}

int64_t MsSince(SteadyClock::time_point t0) { return std::chrono::duration_cast<Ms>(SteadyClock::now() - t0).count(); }

class SocketTest : public ::testing::Test {
 protected:
  // NetInit comes before any socket is opened; a fatal failure in SetUp keeps the test body from
  // running.
  void SetUp() override { ASSERT_TRUE(NetInit()); }

  // A TCP listener on 127.0.0.1 with a port of the system's choice.
  SocketPtr Listener(Ipv4Endpoint* ep) {
    SocketPtr s = Socket::Open(SocketKind::kTcp);
    if (!s) return nullptr;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. GetLocal must come
    // after Bind, because only then is there a port to report in *ep. Any failing step gives null,
    // which callers check.
    if (s->Bind({Loopback(), 0}) != 0 || s->Listen(8) != 0 || s->GetLocal(ep) != 0) return nullptr;
    return s;
  }

  // A bound UDP socket on 127.0.0.1.
  SocketPtr Udp(Ipv4Endpoint* ep) {
    SocketPtr s = Socket::Open(SocketKind::kUdp);
    if (!s) return nullptr;
    if (s->Bind({Loopback(), 0}) != 0 || s->GetLocal(ep) != 0) return nullptr;
    return s;
  }

  // A connected TCP pair over loopback.
  void Pair(SocketPtr* client, SocketPtr* server) {
    Ipv4Endpoint ep;
    SocketPtr l = Listener(&ep);
    ASSERT_TRUE(l);
    *client = Socket::Open(SocketKind::kTcp);
    ASSERT_TRUE(*client);
    // The kernel completes the handshake from the listen queue, so one thread can connect first
    // and accept afterwards. The listener goes away when this helper returns; the accepted
    // connection does not depend on it.
    ASSERT_EQ((*client)->Connect(ep), 0) << LastSocketError();
    *server = l->Accept();
    ASSERT_TRUE(*server) << LastSocketError();
  }

  // Runs `blocked` on its own thread, lets it block, calls `cancel`, and
  // expects the thread to return within two seconds. If it does not,
  // `unblock` frees it (so the test still ends) and the test fails.
  void ExpectWokenByCancel(const std::function<void()>& blocked, const std::function<void()>& cancel,
                           const std::function<void()>& unblock) {
    // A future can be waited on with a time limit, which join cannot, so a call that never wakes
    // becomes a failure instead of a hang.
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread t([&] {
      blocked();
      done.set_value();
    });
    std::this_thread::sleep_for(Ms(100));
    // A zero wait only polls. If the call has already returned, the cancel below would prove
    // nothing.
    EXPECT_EQ(finished.wait_for(Ms(0)), std::future_status::timeout) << "the call did not block";
    auto t0 = SteadyClock::now();
    cancel();
    bool woke = finished.wait_for(Ms(2000)) == std::future_status::ready;
    EXPECT_TRUE(woke) << "the blocked call was not woken by Cancel";
    if (woke) {
      // Two limits are at work: no return within 2000 ms counts as not woken, and a return after
      // 1000 ms or more counts as woken too slowly.
      EXPECT_LT(MsSince(t0), 1000);
    } else {
      unblock();
    }
    // unblock has to make the call return, or this join would hang. After the join, callers may
    // read the variables that `blocked` wrote through its captures.
    t.join();
  }
};

TEST_F(SocketTest, TcpCarriesDataBothWaysAndReportsEndpoints) {
  Ipv4Endpoint ep;
  SocketPtr l = Listener(&ep);
  ASSERT_TRUE(l);
  EXPECT_EQ(ep.addr, Loopback());
  EXPECT_NE(ep.port, 0);
  SocketPtr c = Socket::Open(SocketKind::kTcp);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Connect(ep), 0);
  Ipv4Endpoint peer;
  SocketPtr s = l->Accept(&peer);
  ASSERT_TRUE(s);
  Ipv4Endpoint c_local, c_peer;
  ASSERT_EQ(c->GetLocal(&c_local), 0);
  ASSERT_EQ(c->GetPeer(&c_peer), 0);
  // The address Accept reports for its peer must be the client's own local address, which shows
  // that both handles are ends of the same connection.
  EXPECT_EQ(peer.addr, c_local.addr);
  EXPECT_EQ(peer.port, c_local.port);
  EXPECT_EQ(c_peer.port, ep.port);

  EXPECT_EQ(c->SetNoDelay(true), 0);
  ASSERT_EQ(c->Send("hello", 5), 5);
  char buf[16] = {};
  ASSERT_EQ(s->Recv(buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_EQ(s->Send("ok", 2), 2);
  ASSERT_EQ(c->Recv(buf, sizeof(buf)), 2);

  // End of stream after the peer shuts its sending side.
  ASSERT_EQ(s->ShutdownSend(), 0);
  // The two bytes of "ok" were read above, so nothing is queued and the closed direction reads as
  // 0. An orderly end is not an error, hence PendingError stays 0.
  EXPECT_EQ(c->Recv(buf, sizeof(buf)), 0);
  EXPECT_EQ(c->PendingError(), 0);
}

TEST_F(SocketTest, UdpCarriesDatagramsAndReportsSender) {
  Ipv4Endpoint a_ep, b_ep;
  SocketPtr a = Udp(&a_ep);
  SocketPtr b = Udp(&b_ep);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->SendTo("ping", 4, b_ep), 4);
  char buf[16] = {};
  Ipv4Endpoint from;
  ASSERT_EQ(b->RecvFrom(buf, sizeof(buf), &from), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The receiver learns the sender only from the datagram, so this must equal the address that
  // GetLocal gave for a.
  EXPECT_EQ(from.addr, a_ep.addr);
  EXPECT_EQ(from.port, a_ep.port);
  EXPECT_EQ(a->SetBroadcast(true), 0);
  EXPECT_EQ(a->SetTtl(16), 0);
  EXPECT_EQ(a->SetRecvBufferSize(64 * 1024), 0);
  EXPECT_EQ(a->SetSendBufferSize(64 * 1024), 0);
}

TEST_F(SocketTest, CancelWakesBlockedAccept) {
  Ipv4Endpoint ep;
  SocketField field(Listener(&ep));
  ASSERT_FALSE(field.empty());
  SocketPtr accepted;
  int err = 0;
  ExpectWokenByCancel(
      [&] {
        // Get gives the thread a holder of its own, so the socket outlives its removal from the
        // field while Accept is still using it.
        SocketPtr l = field.Get();
        accepted = l->Accept();
        // Read on this thread because the last error is kept per thread; the test's main thread
        // would not see it.
        err = LastSocketError();
      },
      [&] { EXPECT_TRUE(field.Cancel()); },
      [&] {
        SocketPtr c = Socket::Open(SocketKind::kTcp);
        c->Connect(ep);
      });
  EXPECT_FALSE(accepted);
  EXPECT_EQ(err, kWsaEintr);  // as Winsock reports a cancelled blocking call
  // Cancel takes the socket out of the field, so a second Cancel finds nothing and returns false.
  EXPECT_TRUE(field.empty());
  EXPECT_FALSE(field.Cancel());
}

TEST_F(SocketTest, CancelWakesBlockedRecv) {
  SocketPtr client, server;
  Pair(&client, &server);
  SocketField field(client);
  // 99 cannot come from a receive into eight bytes, so a result of 0 or less shows that the call
  // returned and stored its outcome. Both 0 (end of stream) and -1 are accepted.
  int got = 99;
  ExpectWokenByCancel(
      [&] {
        SocketPtr s = field.Get();
        char buf[8];
        got = s->Recv(buf, sizeof(buf));
      },
      [&] { field.Cancel(); }, [&] { server->Send("x", 1); });
  EXPECT_LE(got, 0);
}

// This socket has no peer and no connection to end, so waking its receiver is a separate case from
// the TCP one above.
TEST_F(SocketTest, CancelWakesBlockedRecvFromOnUnconnectedUdp) {
  Ipv4Endpoint ep;
  SocketField field(Udp(&ep));
  int got = 99;
  ExpectWokenByCancel(
      [&] {
        SocketPtr s = field.Get();
        char buf[8];
        Ipv4Endpoint from;
        got = s->RecvFrom(buf, sizeof(buf), &from);
      },
      [&] { field.Cancel(); },
      [&] {
        Ipv4Endpoint other;
        SocketPtr u = Udp(&other);
        u->SendTo("x", 1, ep);
      });
  EXPECT_LE(got, 0);
}

TEST_F(SocketTest, ShutdownWakesBlockedWait) {
  Ipv4Endpoint ep;
  SocketField field(Udp(&ep));
  int got = 0;
  ExpectWokenByCancel(
      [&] {
        SocketPtr s = field.Get();
        // The 5000 ms limit is longer than the two seconds the helper allows, so a plain timeout
        // cannot pass for a wake-up. A timeout would also return 0, which the check below rejects.
        got = s->Wait(kReadable, 5000);
      },
      [&] { field.Cancel(); },
      [&] {
        Ipv4Endpoint other;
        SocketPtr u = Udp(&other);
        u->SendTo("x", 1, ep);
      });
  EXPECT_NE(got, 0);
}

// A listener with backlog 0 whose queue is full drops further SYNs on Linux
// (and under wine), so a blocking connect to it waits: the case Cancel must
// end. Windows itself refuses such connects, and then there is nothing to test.
TEST_F(SocketTest, CancelWakesBlockedConnect) {
  SocketPtr l = Socket::Open(SocketKind::kTcp);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->Bind({Loopback(), 0}), 0);
  ASSERT_EQ(l->Listen(0), 0);
  Ipv4Endpoint ep;
  ASSERT_EQ(l->GetLocal(&ep), 0);
  // Fill the queue until a non-blocking connect stays in progress.
  std::vector<SocketPtr> fillers;
  bool full = false;
  // A connect that succeeds, at once or within 200 ms, has taken a place in the queue, and the
  // loop tries another. A Wait that returns 0 means the attempt is still pending, so the queue is
  // full. fillers keeps the sockets open so that their places stay taken.
  for (int i = 0; i < 8 && !full; ++i) {
    SocketPtr f = Socket::Open(SocketKind::kTcp);
    ASSERT_EQ(f->SetNonBlocking(true), 0);
    if (f->Connect(ep) == 0) {
      fillers.push_back(f);
      continue;
    }
    ASSERT_EQ(LastSocketError(), kWsaEwouldblock);
    full = f->Wait(kWritable, 200) == 0;
    fillers.push_back(f);
  }
  if (!full) GTEST_SKIP() << "this system does not let a connect wait on a full queue";

  SocketField field(Socket::Open(SocketKind::kTcp));
  // Starts at the success value, so the test passes only if Connect really reports a failure.
  int rc = 0;
  ExpectWokenByCancel(
      [&] {
        SocketPtr s = field.Get();
        rc = s->Connect(ep);
      },
      [&] { EXPECT_TRUE(field.Cancel()); }, [&] { l.reset(); });  // without a listener the attempt is refused
  EXPECT_EQ(rc, -1);
}

TEST_F(SocketTest, DescriptorClosesOnlyWithTheLastHolder) {
  Ipv4Endpoint ep;
  SocketPtr holder = Listener(&ep);
  ASSERT_TRUE(holder);
  // Holder and field share one socket. Cancel drops the field's share, and the descriptor must
  // keep its number and still answer GetLocal until holder is reset.
  const Socket::Native native = holder->native();
  SocketField field(holder);
  ASSERT_TRUE(field.Cancel());
  // Cancelled and out of the field, but still open for the holder.
  Ipv4Endpoint again;
  ASSERT_EQ(holder->GetLocal(&again), 0) << LastSocketError();
  EXPECT_EQ(again.port, ep.port);
  EXPECT_EQ(holder->native(), native);
  holder.reset();
  // Adopt refuses anything that is not an open socket (and takes nothing).
  EXPECT_FALSE(Socket::Adopt(native));
  EXPECT_NE(LastSocketError(), 0);
}

TEST_F(SocketTest, SendToAPeerThatClosedFailsWithoutKillingTheProcess) {
  SocketPtr client, server;
  Pair(&client, &server);
  server.reset();  // the peer closes; our sends draw a reset
  char buf[1024] = {};
  int n = 0;
  // The first send after the peer closes normally succeeds, because the bytes are only queued
  // locally; the reset comes back later and fails a following send. The pauses give it time to
  // arrive, up to about 200 x 5 ms = one second. On Linux such a send raises SIGPIPE by default,
  // so reaching the checks below is part of the test.
  for (int i = 0; i < 200 && n >= 0; ++i) {
    n = client->Send(buf, sizeof(buf));
    if (n >= 0) std::this_thread::sleep_for(Ms(5));
  }
  ASSERT_LT(n, 0) << "sending to a closed peer kept succeeding";
  int err = LastSocketError();
  EXPECT_TRUE(err == kWsaEconnreset || err == kWsaEconnaborted) << err;
}

TEST_F(SocketTest, SendAfterOwnShutdownIsShutdownError) {
  SocketPtr client, server;
  Pair(&client, &server);
  ASSERT_EQ(client->ShutdownSend(), 0);
  EXPECT_EQ(client->Send("x", 1), -1);
  // Linux gives EPIPE both here and for a connection the peer has reset, and WsaErrorFromErrno
  // turns EPIPE into a reset. The handle must therefore tell its own shutdown apart.
  EXPECT_EQ(LastSocketError(), kWsaEshutdown);
}

TEST_F(SocketTest, NonBlockingConnectToAClosedPortIsRefused) {
  Ipv4Endpoint closed;
  {
    // The probe is bound but never listens, and it closes at the end of the block. That leaves a
    // port number which was free a moment ago and has no listener.
    SocketPtr probe = Socket::Open(SocketKind::kTcp);
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->Bind({Loopback(), 0}), 0);
    ASSERT_EQ(probe->GetLocal(&closed), 0);
  }
  SocketPtr c = Socket::Open(SocketKind::kTcp);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->SetNonBlocking(true), 0);
  int rc = c->Connect(closed);
  ASSERT_EQ(rc, -1);
  int err = LastSocketError();
  if (err == kWsaEconnrefused) return;  // refused at once: also what Winsock may say
  ASSERT_TRUE(err == kWsaEwouldblock || err == kWsaEinprogress) << err;
  int ready = c->Wait(kWritable, 5000);
  ASSERT_GT(ready, 0);
  // Systems differ in how they signal a failed connect, so either flag will do. The reason itself
  // comes from PendingError.
  EXPECT_NE(ready & (kWritable | kErrored), 0);
  EXPECT_EQ(c->PendingError(), kWsaEconnrefused);
}

TEST_F(SocketTest, NonBlockingConnectCompletesAndWaitReportsWritable) {
  Ipv4Endpoint ep;
  SocketPtr l = Listener(&ep);
  ASSERT_TRUE(l);
  SocketPtr c = Socket::Open(SocketKind::kTcp);
  ASSERT_EQ(c->SetNonBlocking(true), 0);
  // Over loopback the connect may complete at once, so both success and "in progress" are allowed
  // here.
  if (c->Connect(ep) != 0) {
    int err = LastSocketError();
    ASSERT_TRUE(err == kWsaEwouldblock || err == kWsaEinprogress) << err;
  }
  int ready = c->Wait(kWritable, 2000);
  // Exact equality also rules out kErrored, which a failed connect could set beside kWritable.
  EXPECT_EQ(ready, kWritable);
  EXPECT_EQ(c->PendingError(), 0);
}

TEST_F(SocketTest, RecvTimeoutReadsAsTimedOut) {
  SocketPtr client, server;
  Pair(&client, &server);
  Ipv4Endpoint uep;
  SocketPtr udp = Udp(&uep);
  ASSERT_TRUE(udp);
  struct Case {
    const char* name;
    std::function<int()> call;
    Socket* sock;
  };
  char buf[8];
  Ipv4Endpoint from;
  const Case cases[] = {
      {"tcp recv", [&] { return client->Recv(buf, sizeof(buf)); }, client.get()},
      {"udp recvfrom", [&] { return udp->RecvFrom(buf, sizeof(buf), &from); }, udp.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.sock->SetRecvTimeoutMs(200), 0);
    auto t0 = SteadyClock::now();
    EXPECT_EQ(c.call(), -1);
    // On Linux a receive timeout set on the socket ends in EAGAIN, the same errno as would-block.
    // Callers must still see a timeout, as Winsock reports it.
    EXPECT_EQ(LastSocketError(), kWsaEtimedout);
    int64_t spent = MsSince(t0);
    // The lower bound leaves 50 ms of slack below the 200 ms timeout for coarse timers; the upper
    // one allows for a busy machine.
    EXPECT_GE(spent, 150);
    EXPECT_LT(spent, 1500);
  }
}

TEST_F(SocketTest, NonBlockingCallsWouldBlockAndAcceptedSocketsKeepTheMode) {
  Ipv4Endpoint ep;
  SocketPtr l = Listener(&ep);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->SetNonBlocking(true), 0);
  EXPECT_FALSE(l->Accept());
  EXPECT_EQ(LastSocketError(), kWsaEwouldblock);

  SocketPtr c = Socket::Open(SocketKind::kTcp);
  ASSERT_EQ(c->Connect(ep), 0);
  // The listener does not block, so Accept could come too early and return null; waiting for
  // kReadable makes sure a connection is queued.
  ASSERT_EQ(l->Wait(kReadable, 2000), kReadable);
  SocketPtr s = l->Accept();
  ASSERT_TRUE(s);
  char buf[4];
  // Nothing has been sent yet, so this returns at once only if the accepted socket took over the
  // listener's mode. Winsock does that by itself; a plain accept on Linux does not. In blocking
  // mode the call would hang here.
  EXPECT_EQ(s->Recv(buf, sizeof(buf)), -1);
  EXPECT_EQ(LastSocketError(), kWsaEwouldblock);
  ASSERT_EQ(s->SetNonBlocking(false), 0);
  ASSERT_EQ(c->Send("z", 1), 1);
  EXPECT_EQ(s->Recv(buf, sizeof(buf)), 1);
}

// SendNow on a blocking socket whose peer reads nothing: it takes what fits
// and then reports would-block instead of waiting; the bytes it took arrive
// whole and in order.
TEST_F(SocketTest, SendNowNeverWaitsOnABlockingSocket) {
  SocketPtr client, server;
  Pair(&client, &server);
  std::vector<uint8_t> chunk(64 * 1024);
  size_t sent = 0;
  int last = 0;
  for (int i = 0; i < 10000; ++i) {
    // The byte at stream offset n is n % 251, so after a full first chunk of 65536 bytes the next
    // one starts with 25. As 251 does not divide the chunk size, a lost, repeated or shifted block
    // breaks the pattern. A partial send advances sent only by what was taken, and the next round
    // refills from there.
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<uint8_t>((sent + k) % 251);
    last = client->SendNow(chunk.data(), chunk.size());
    if (last < 0) break;
    sent += static_cast<size_t>(last);
  }
  ASSERT_EQ(last, -1);
  EXPECT_EQ(LastSocketError(), kWsaEwouldblock);
  std::vector<uint8_t> got(sent);
  size_t at = 0;
  // TCP keeps no message boundaries, so each Recv may return any part of the rest. Asking for no
  // more than sent bytes in total keeps the loop from waiting for data that never comes.
  while (at < sent) {
    const int n = server->Recv(got.data() + at, sent - at);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  for (size_t k = 0; k < sent; ++k) ASSERT_EQ(got[k], static_cast<uint8_t>(k % 251)) << k;
}

TEST_F(SocketTest, WaitTimesOutThenSeesData) {
  Ipv4Endpoint a_ep, b_ep;
  SocketPtr a = Udp(&a_ep);
  SocketPtr b = Udp(&b_ep);
  ASSERT_TRUE(a && b);
  auto t0 = SteadyClock::now();
  EXPECT_EQ(b->Wait(kReadable, 50), 0);
  EXPECT_GE(MsSince(t0), 40);
  // A timeout of 0 polls, and an idle UDP socket has room to send.
  EXPECT_EQ(b->Wait(kWritable, 0), kWritable);
  ASSERT_EQ(a->SendTo("d", 1, b_ep), 1);
  // The socket is writable as well, so the result is masked down to kReadable before the
  // comparison.
  EXPECT_EQ(b->Wait(kReadable | kWritable, 2000) & kReadable, kReadable);
}

TEST_F(SocketTest, LastErrorBelongsToTheCallingThread) {
  SetLastSocketError(kWsaEconnrefused);
  int other = -1;
  std::thread([&] {
    other = LastSocketError();
    SetLastSocketError(kWsaEtimedout);
  }).join();
  // A new thread starts with no error, and the value it sets must not replace the one kept for
  // this thread.
  EXPECT_EQ(other, 0);
  EXPECT_EQ(LastSocketError(), kWsaEconnrefused);
}

TEST(Ipv4Text, ParsesOnlyDottedQuadsAndFormatsBack) {
  struct Case {
    const char* text;
    bool ok;
    uint8_t bytes[4];
  };
  const Case cases[] = {
      {"127.0.0.1", true, {127, 0, 0, 1}},
      {"1.2.3.4", true, {1, 2, 3, 4}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"", false, {}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"256.1.1.1", false, {}},
      {"a.b.c.d", false, {}},
      {" 1.2.3.4", false, {}},
      {"1.2.3.4 ", false, {}},
      {"localhost", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A nonzero start value catches a parser that returns true without writing the address, even
    // for 0.0.0.0.
    uint32_t addr = 0xDEADBEEF;
    ASSERT_EQ(ParseIpv4Address(c.text, &addr), c.ok);
    if (!c.ok) continue;
    uint8_t b[4];
    std::memcpy(b, &addr, 4);  // network order: first octet first in memory
    EXPECT_EQ(std::memcmp(b, c.bytes, 4), 0);
    EXPECT_EQ(FormatIpv4(addr), c.text);
  }
  EXPECT_FALSE(ParseIpv4Address(std::string("1.2.3.4\0", 8), nullptr));
}

TEST(Ipv4Text, ResolvesLocalNames) {
  ASSERT_TRUE(NetInit());
  uint32_t lo = 0;
  ASSERT_TRUE(ParseIpv4Address("127.0.0.1", &lo));
  EXPECT_EQ(ResolveIpv4("127.0.0.1"), lo);
  uint32_t host = ResolveIpv4("localhost");
  uint8_t first = 0;
  std::memcpy(&first, &host, 1);
  EXPECT_EQ(first, 127);
  EXPECT_EQ(ResolveIpv4(""), 0u);
  // -1 is neither expected result, so the 0 below shows that a successful lookup writes the error
  // too.
  int error = -1;
  EXPECT_EQ(ResolveIpv4("127.0.0.1", &error), lo);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ResolveIpv4("", &error), 0u);
  EXPECT_EQ(error, kWsaHostNotFound);
}

}  // namespace
}  // namespace zr::os
