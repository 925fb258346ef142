// The server and client sessions against each other over loopback TCP:
// tunnel set-up, data both ways, speed test, the ends and their texts, the
// end reports, the debug tokens.
#include <gtest/gtest.h>

#include "session_env.h"

#include <chrono>
#include <functional>
#include <thread>

#include "engine/core/text.h"
#include "engine/crypto/base64.h"
#include "engine/link/lan_client_con.h"
#include "engine/link/lan_server_con.h"
#include "engine/session/session_prefs.h"

namespace zr::test {
namespace {

using ServerClientTest = SessionTest;

TEST_F(ServerClientTest, DataFlowsBothWaysEnciphered) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  // No debug code is set here, so the tunnel must be enciphered; the debug token test covers the
  // plain case.
  EXPECT_FALSE(client->plain());
  EXPECT_TRUE(rec_.Has("client_on:Laptop"));
  EXPECT_TRUE(rec_.Has("adapter_start:"));
  EXPECT_TRUE(rec_.Has("server_status_log:Authenticating client..."));
  // The number in brackets is kPairId.
  EXPECT_TRUE(rec_.Has("log:VPN server started: [7]"));
  EXPECT_EQ(GetPrefString(keys::session_final_server_ip), "127.0.0.1");
  EXPECT_EQ(GetPrefString(keys::session_hardware_id), "SrvDev1");
  // The server on 192.168.1.20 with permission 1 (internet) hands out 10.1.119.x.
  EXPECT_EQ(GetPrefString(keys::session_offer_ip), "10.1.119.101");

  const std::string up = "packet from the client", down = "packet for the client";
  for (int i = 0; i < 3; ++i) SendPacketToServer(reinterpret_cast<const uint8_t*>(up.data()), up.size());
  ASSERT_TRUE(rec_.WaitCount("gateway_packet:" + up, 3)) << rec_.Dump();
  ASSERT_TRUE(server->QueueDataRecord(reinterpret_cast<const uint8_t*>(down.data()), down.size()));
  ASSERT_TRUE(rec_.WaitHas("adapter_packet:" + down)) << rec_.Dump();
  // Both counts hold payload only, without record headers: three packets of 22 bytes give 66. The
  // upload count needs no wait, since a packet is counted before its record is sent.
  EXPECT_EQ(client->bytes_up(), 3 * up.size());
  EXPECT_EQ(server->bytes_from_client(), 3 * up.size());
  // Waited for, because the adapter's line alone does not show that the client has already added
  // the packet to its count.
  EXPECT_TRUE(WaitFor([&] { return client->bytes_down() == down.size(); }));
  EXPECT_EQ(Split(FormatClientStats(), '|').size(), 4u);
}

TEST_F(ServerClientTest, DebugTokensGivePlainTunnelWithoutTimeoutAndServerLogsIt) {
  // Two tokens joined by an underscore. They are set before Connect, so the handshake runs with
  // them and both ends must show both effects.
  SetPrefString(keys::pref_debug_code, "GLOSK_VEMA");
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  EXPECT_TRUE(client->plain());
  EXPECT_TRUE(client->no_timeout());
  EXPECT_TRUE(server->plain());
  EXPECT_TRUE(server->no_timeout());
  // One line for the whole session, not one for each record.
  EXPECT_EQ(rec_.Count("log:Client Laptop asked for a plain tunnel"), 1) << rec_.Dump();
  const std::string up = "clear packet";
  SendPacketToServer(reinterpret_cast<const uint8_t*>(up.data()), up.size());
  EXPECT_TRUE(rec_.WaitHas("gateway_packet:" + up));
}

TEST_F(ServerClientTest, SpeedTestRepeatsUntilSlowAndShowsRate) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  // One call is enough: the client itself asks for the next, larger size after each fast answer,
  // so the test only polls the status text for the final rate.
  ASSERT_TRUE(client->SendSpeedTest(128));
  // Over loopback every answer is fast: 128, 512, then 2048 blocks, whose
  // answer shows the rate.
  ASSERT_TRUE(WaitFor([&] { return client->extra_status().find("bps)") != std::string::npos; }, 10000))
      << client->extra_status();
  EXPECT_GE(client->bytes_down(), 0u);
  // Sizes outside the range are refused at the call: 0 blocks, and 4096, which is above the 2048
  // that the repeated test climbs to.
  EXPECT_FALSE(client->SendSpeedTest(0));
  EXPECT_FALSE(client->SendSpeedTest(4096));
}

// A reason number sent in the server's end record and the exact text the client must show for it.
struct EndCase {
  uint32_t reason;
  const char* text;
};

TEST_F(ServerClientTest, ServerEndRecordGivesReasonText) {
  // Reasons 1 and 2 have texts of their own; 9 gets the general text, which carries the number.
  const EndCase cases[] = {
      {1, "Zorvane server terminated by iOS. Please run in foreground."},
      {2, "Zorvane server turned off."},
      {9, "Zorvane server disconnected (9)."},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Cleared for each case, so the text checked below cannot be left over from the case before.
    SetPrefString(keys::session_connect_err, "");
    std::shared_ptr<ServerCon> server;
    std::shared_ptr<ClientCon> client;
    Connect(&server, &client);
    const int before = rec_.Count("client_disconnected:");
    ASSERT_TRUE(server->QueueControl(TunnelRecordType::kServerEnd, c.reason));
    ASSERT_TRUE(rec_.WaitCount("client_disconnected:", before + 1)) << rec_.Dump();
    EXPECT_TRUE(rec_.Has(std::string("client_disconnected:") + c.text)) << rec_.Dump();
    // The same text goes to the page and into the preference, and the client stops being the
    // current one.
    EXPECT_EQ(GetPrefString(keys::session_connect_err), c.text);
    EXPECT_FALSE(CurrentClient());
    StopVpnServer("next");
    // A count of 1 means that only this test still holds the session. Waiting for it keeps the old
    // server from overlapping with the one the next turn starts.
    ASSERT_TRUE(WaitFor([&] { return server.use_count() == 1; })) << server.use_count();
  }
}

TEST_F(ServerClientTest, ServerStopWithClientConnectedReportsOnceAndClientSeesLinkLost) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  StopVpnServer("Turned off by user");
  ASSERT_TRUE(rec_.WaitCount("client_disconnected:", 1)) << rec_.Dump();
  const std::string err = GetPrefString(keys::session_connect_err);
  // rfind with position 0 tests for a prefix; what follows the bracket is left open, as it
  // describes how the link was lost.
  EXPECT_EQ(err.rfind("Connection to server closed (", 0), 0u) << err;
  // Once nothing but the test holds the server, its threads have let go of it, so the number of
  // reports read next is final.
  ASSERT_TRUE(WaitFor([&] { return server.use_count() == 1; }));
  EXPECT_EQ(rec_.Count("report:"), 1) << rec_.Dump();
  const std::string msg = EncodeModifiedBase64Text("Turned off by user");
  // The stop text travels in the report in modified base64, after the pair's id and the
  // connection's number.
  EXPECT_TRUE(rec_.Has("report:seq=1&pairId=7&conId=1&msg=" + msg)) << rec_.Dump();
  StopVpnServer("again");  // no server: nothing
  EXPECT_EQ(rec_.Count("report:"), 1);
}

TEST_F(ServerClientTest, ClientStopEndsServerSideOnceAndServerServesNextClient) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  // The first Stop ends the session and returns true; the second finds it already ended, returns
  // false and must not cause a second report.
  EXPECT_TRUE(client->Stop("app"));
  EXPECT_FALSE(client->Stop("app"));
  ASSERT_TRUE(rec_.WaitCount("client_gone:", 1)) << rec_.Dump();
  EXPECT_TRUE(rec_.Has("client_gone:Connection closed: Laptop"));
  ASSERT_TRUE(rec_.WaitHas("gateway_reset:"));
  EXPECT_EQ(rec_.Count("report:"), 1);
  // An orderly close is reported as such, not with a stale socket error.
  const std::string msg = EncodeModifiedBase64Text("Connection closed: Client disconnected");
  EXPECT_TRUE(rec_.Has("report:seq=1&pairId=7&conId=1&msg=" + msg)) << rec_.Dump();
  // A client Stop reports nothing to the page itself.
  EXPECT_EQ(rec_.Count("client_disconnected:"), 0);
  // The server has to be back in state 2, without a client, before the next one is started.
  ASSERT_TRUE(WaitFor([&] { return server->state() == 2; }));
  client = StartClient();
  ASSERT_TRUE(rec_.WaitCount("client_on:", 2)) << rec_.Dump();
}

TEST_F(ServerClientTest, ClientOffRecordEndsTheClient) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  // The record is built by hand and sent straight over the client's link, past its queue, so the
  // client's own Stop plays no part and the server must act on the record alone.
  std::vector<uint8_t> off = MakeControlRecord(RecordDirection::kClientToServer, TunnelRecordType::kClientOff);
  ASSERT_EQ(client->link().Send(off.data(), off.size()), static_cast<int>(off.size()));
  ASSERT_TRUE(rec_.WaitHas("client_gone:Connection closed by Laptop")) << rec_.Dump();
  const std::string msg = EncodeModifiedBase64Text("Client turn off");
  // Waited for separately, as the report may come after the "client_gone:" line.
  EXPECT_TRUE(rec_.WaitHas("report:seq=1&pairId=7&conId=1&msg=" + msg)) << rec_.Dump();
  // Unlike after Stop, the client did not end itself here, so its page is told of the
  // disconnection.
  ASSERT_TRUE(rec_.WaitCount("client_disconnected:", 1));
  EXPECT_EQ(rec_.Count("report:"), 1);
}

TEST_F(ServerClientTest, WrongKeyIsRejectedAndServerKeepsServing) {
  StartServer();
  // The remaining 13 bytes are zero, so this key differs from the paired one although its length
  // is right.
  uint8_t other[16] = {1, 2, 3};
  ClientConOptions o;
  o.keepalive_timer = false;
  ClientCon::StartSession(EncodeModifiedBase64(other, sizeof other), "", "CliDev1", o, hooks_);
  // Each side notices the failure by itself: the client turns off, and the server drops the peer
  // with its authentication text.
  ASSERT_TRUE(rec_.WaitCount("client_off:", 1)) << rec_.Dump();
  ASSERT_TRUE(rec_.WaitHas("client_gone:Authentication err: client info corruption received.")) << rec_.Dump();
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  server = CurrentServer().Get();
  // The same server, never restarted, must take the paired client after the failed one.
  client = StartClient();
  ASSERT_TRUE(rec_.WaitHas("client_on:Laptop")) << rec_.Dump();
}

TEST_F(ServerClientTest, LanClientTakesAddressFromTypedServerIp) {
  struct Case {
    const char* typed;
    bool connects;
  };
  const Case cases[] = {{"", false}, {"127.0.0.01", false}, {"localhost", false}, {"127.0.0.1", true}};
  // One server runs through all the cases, so a refused address is due to the typed text and not
  // to a missing server.
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    SetPrefString(keys::pref_cli_server_ip, c.typed);
    SetPrefString(keys::session_connect_err, "");
    // Both counts are taken before the client starts, because earlier cases have left lines of the
    // same kind.
    const int offs = rec_.Count("client_off:"), states = rec_.Count("client_state:2");
    std::shared_ptr<ClientCon> client = StartClient();
    if (c.connects) {
      ASSERT_TRUE(rec_.WaitCount("client_state:2", states + 1)) << rec_.Dump();
      client->Stop("app");
    } else {
      ASSERT_TRUE(rec_.WaitCount("client_off:", offs + 1)) << rec_.Dump();
      EXPECT_EQ(GetPrefString(keys::session_connect_err), "Unable to connect to VPN server app.");
    }
  }
}

TEST_F(ServerClientTest, SecondStartStopsTheFirstServer) {
  std::shared_ptr<ServerCon> first = StartServer();
  // Started directly while the first server is still running; no stop comes before it.
  std::shared_ptr<ServerCon> second = StartVpnServer(ServerOptions(), hooks_);
  ASSERT_TRUE(rec_.WaitCount("server_state:", 2)) << rec_.Dump();
  EXPECT_TRUE(rec_.Has("server_state:")) << rec_.Dump();
  EXPECT_FALSE(first->IsCurrent());
  EXPECT_TRUE(second->IsCurrent());
  // The first server's threads must let go of it, so that the client below can only be served by
  // the second.
  ASSERT_TRUE(WaitFor([&] { return first.use_count() == 1; }));
  std::shared_ptr<ClientCon> client = StartClient();
  ASSERT_TRUE(rec_.WaitHas("client_on:Laptop")) << rec_.Dump();
}

// Batches of every size (a few records, copied into the queue; more than a
// block, handed over block by block; nested) while another thread queues
// single records, back to back or with pauses that leave the queue idle (so
// that single records go out from their own thread, between the batches):
// every record arrives deciphered and whole, each thread's in the order it
// queued them, and the byte count is exact.
TEST_F(ServerClientTest, BatchedRecordsArriveWholeAndInOrderBesideOtherSenders) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  // A packet can be rebuilt from its letter and number, so a whole comparison finds lost, mixed or
  // damaged bytes. packet('b', 27) is "b27:" filled up to 1200 bytes with 'b', as 27 % 26 is 1.
  auto packet = [](char who, int i) {
    std::string p = std::string(1, who) + std::to_string(i) + ":";
    p.resize(1200, static_cast<char>('a' + i % 26));
    return p;
  };
  struct Round {
    char batched, single;             // the first byte of each thread's packets
    std::chrono::microseconds pause;  // between single records
  };
  // Each round has its own letters, because the recorder still holds the first round's lines when
  // the second is checked.
  const Round rounds[] = {{'b', 's', std::chrono::microseconds(0)}, {'c', 't', std::chrono::microseconds(300)}};
  constexpr int kBatches = 24, kSingles = 300;
  int total = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.single);
    std::thread single([&] {
      for (int i = 0; i < kSingles; ++i) {
        const std::string p = packet(round.single, i);
        EXPECT_TRUE(server->QueueDataRecord(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
        // With a pause set, the thread rests after every fourth record, which lets the queue run
        // empty in between.
        if (round.pause.count() != 0 && i % 4 == 0) std::this_thread::sleep_for(round.pause);
      }
    });
    int n = 0;
    for (int b = 0; b < kBatches; ++b) {
      std::shared_ptr<void> batch = server->BeginBatch();
      // Every third batch, from the first on, opens a second one inside it. It is released first
      // below, while the outer batch is still open.
      std::shared_ptr<void> inner = b % 3 ? nullptr : server->BeginBatch();  // batches nest
      // Reads as 1 + ((b * 7) % 60), so sizes jump between 1 and 60: batch 0 has 1 record, batch 8
      // has 57, batch 9 has 4 and batch 17 has 60.
      const int records = 1 + b * 7 % 60;
      for (int i = 0; i < records; ++i, ++n) {
        const std::string p = packet(round.batched, n);
        EXPECT_TRUE(server->QueueDataRecord(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
      }
      inner.reset();
      batch.reset();
      if (round.pause.count() != 0) std::this_thread::sleep_for(round.pause);
    }
    single.join();
    // Runs on over both rounds, as the recorder and the server's byte count do. The batches of a
    // round hold 696 records, so total is 996 after the first round and 1992 after the second.
    total += n + kSingles;
    ASSERT_TRUE(rec_.WaitCount("adapter_packet:", total)) << rec_.Count("adapter_packet:");
    int next_b = 0, next_s = 0;
    for (const std::string& line : rec_.Lines()) {
      if (line.rfind("adapter_packet:", 0) != 0) continue;
      const std::string p = line.substr(15);
      ASSERT_FALSE(p.empty());
      if (p[0] != round.batched && p[0] != round.single) continue;
      // The two threads' records may interleave in any way; only the order within each thread is
      // checked, so each letter has its own counter.
      int& next = p[0] == round.batched ? next_b : next_s;
      ASSERT_EQ(p, packet(p[0], next)) << "record " << next << " of " << p[0];
      ++next;
    }
    EXPECT_EQ(next_b, n);
    EXPECT_EQ(next_s, kSingles);
    // Here the count includes the 32-byte record header: after the first round 996 records of 1232
    // bytes make 1,227,072.
    EXPECT_TRUE(WaitFor([&] { return server->bytes_to_client() == static_cast<uint64_t>(total) * (32 + 1200); }));
  }
}

// The LAN links wrapped as a link without a send that never waits (as the
// Internet link is): every call is passed on but TrySend, which only counts
// that it was asked and takes nothing.
// A client link that passes every call on to the link it wraps.
class ForwardingClientLink : public IClientCon {
 public:
  // Takes ownership of the wrapped link. Derived links override only the calls they change and get
  // the rest passed on.
  explicit ForwardingClientLink(std::unique_ptr<IClientCon> inner) : inner_(std::move(inner)) {}
  std::string Connect() override { return inner_->Connect(); }
  int Send(const void* data, size_t length) override { return inner_->Send(data, length); }
  int TrySend(const void* data, size_t length) override { return inner_->TrySend(data, length); }
  bool CanSendWithoutWaiting() const override { return inner_->CanSendWithoutWaiting(); }
  int Recv(void* buffer, size_t capacity) override { return inner_->Recv(buffer, capacity); }
  void Close() override { inner_->Close(); }
  bool IsConnected() override { return inner_->IsConnected(); }
  std::string ErrorText() override { return inner_->ErrorText(); }
  int RecvWithin(void* buffer, size_t capacity, int ms) override { return inner_->RecvWithin(buffer, capacity, ms); }

 private:
  std::unique_ptr<IClientCon> inner_;
};

// The false from CanSendWithoutWaiting is what should keep the session away from TrySend. TrySend
// returns 0, meaning nothing was taken, and counts the call in the test's own counter, so a
// session that ignores the answer is caught.
class StreamOnlyClientLink : public ForwardingClientLink {
 public:
  StreamOnlyClientLink(std::unique_ptr<IClientCon> inner, std::atomic<int>* tries)
      : ForwardingClientLink(std::move(inner)), tries_(tries) {}
  bool CanSendWithoutWaiting() const override { return false; }
  int TrySend(const void*, size_t) override {
    tries_->fetch_add(1);
    return 0;
  }

 private:
  std::atomic<int>* tries_;
};

// The server's counterpart. It wraps ICon itself, so it spells out every call it passes on; only
// TrySend is answered here.
class StreamOnlyServerLink : public ICon {
 public:
  StreamOnlyServerLink(std::unique_ptr<ICon> inner, std::atomic<int>* tries)
      : inner_(std::move(inner)), tries_(tries) {}
  std::string Init() override { return inner_->Init(); }
  int Accept(std::string* address, std::string* reason) override { return inner_->Accept(address, reason); }
  bool AfterSession(const std::string& text) override { return inner_->AfterSession(text); }
  int Send(const void* data, size_t length) override { return inner_->Send(data, length); }
  int TrySend(const void*, size_t) override {
    tries_->fetch_add(1);
    return 0;
  }
  int Recv(void* buffer, size_t capacity) override { return inner_->Recv(buffer, capacity); }
  std::string ErrorText() override { return inner_->ErrorText(); }
  void CloseClient() override { inner_->CloseClient(); }
  void CloseAll() override { inner_->CloseAll(); }
  int RecvWithin(void* buffer, size_t capacity, int ms) override { return inner_->RecvWithin(buffer, capacity, ms); }

 private:
  std::unique_ptr<ICon> inner_;
  std::atomic<int>* tries_;
};

// On links that cannot send without waiting, neither session offers a
// record to TrySend (whose nothing would only queue it later, alone): lone
// records after quiet spells, and batches, all go by the queues' threads and
// arrive whole and in order.
TEST_F(SessionTest, LinksWithoutANonWaitingSendGetEveryRecordFromTheQueue) {
  std::atomic<int> server_tries{0}, client_tries{0};
  ServerConOptions so = ServerOptions();
  // The factory puts the wrapped LAN link in place of the server's usual one; below it is still a
  // real TCP link on the fixture's port.
  so.link_factory = [&server_tries]() -> std::unique_ptr<ICon> {
    return std::make_unique<StreamOnlyServerLink>(
        std::make_unique<LanServerCon>(GetLanPorts(), [] { return static_cast<bool>(CurrentServer()); }),
        &server_tries);
  };
  std::shared_ptr<ServerCon> server = StartVpnServer(so, hooks_);
  ASSERT_TRUE(rec_.WaitCount("server_state:", 1)) << rec_.Dump();
  ClientConOptions co;
  co.keepalive_timer = false;
  co.handshake_timeout_ms = 2000;
  co.link_factory = [&client_tries]() -> std::unique_ptr<IClientCon> {
    return std::make_unique<StreamOnlyClientLink>(
        std::make_unique<LanClientCon>("127.0.0.1", GetLanPorts().tunnel_port, nullptr), &client_tries);
  };
  std::shared_ptr<ClientCon> client = ClientCon::StartSession(pair_key_, "", "CliDev1", co, hooks_);
  ASSERT_TRUE(rec_.WaitCount("client_state:2", 1)) << rec_.Dump();
  ASSERT_TRUE(WaitFor([&] { return server->state() == 3; }));

  constexpr int kRecords = 8;
  for (int i = 0; i < kRecords; ++i) {
    const std::string up = "up " + std::to_string(i), down = "down " + std::to_string(i);
    SendPacketToServer(reinterpret_cast<const uint8_t*>(up.data()), up.size());
    // Even turns queue a lone record; odd turns put a single record in a batch, which ends when
    // batch leaves the block.
    if (i % 2 == 0) {
      ASSERT_TRUE(server->QueueDataRecord(reinterpret_cast<const uint8_t*>(down.data()), down.size()));
    } else {
      std::shared_ptr<void> batch = server->BeginBatch();
      ASSERT_TRUE(server->QueueDataRecord(reinterpret_cast<const uint8_t*>(down.data()), down.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the queues fall idle
  }
  ASSERT_TRUE(rec_.WaitCount("gateway_packet:", kRecords)) << rec_.Dump();
  ASSERT_TRUE(rec_.WaitCount("adapter_packet:", kRecords)) << rec_.Dump();
  // One counter for each direction: the lines of the two may mix, but within a direction the
  // numbers must run from 0 without a gap.
  int up = 0, down = 0;
  for (const std::string& line : rec_.Lines()) {
    if (line.rfind("gateway_packet:", 0) == 0) {
      EXPECT_EQ(line, "gateway_packet:up " + std::to_string(up++));
    } else if (line.rfind("adapter_packet:", 0) == 0) {
      EXPECT_EQ(line, "adapter_packet:down " + std::to_string(down++));
    }
  }
  // The order above would also hold if TrySend had been asked and had refused, so the counters are
  // what proves that it was not asked.
  EXPECT_EQ(client_tries.load(), 0);
  EXPECT_EQ(server_tries.load(), 0);
}

// Packet batches (the adapter's READ batches): every record of a batch
// arrives deciphered and in order, a batch larger than its buffer too, and a
// packet of another thread sent while a batch is open comes whole after it
// (the cipher's order is the wire's).
TEST_F(ServerClientTest, PacketBatchesArriveInOrderBesideOtherSenders) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client);
  auto send = [](const std::string& p) { SendPacketToServer(reinterpret_cast<const uint8_t*>(p.data()), p.size()); };
  // The batch and packet numbers come first and a letter fills the rest, so every packet differs
  // from the others, also between batches.
  auto packet = [](int batch, int i, size_t size) {
    std::string p = "b" + std::to_string(batch) + " p" + std::to_string(i) + " ";
    p.resize(size, static_cast<char>('a' + i % 26));
    return p;
  };
  // Sizes: a few small records; 60 of 1,400 bytes, more than one buffer.
  const struct {
    int count;
    size_t size;
  } kBatches[] = {{1, 40}, {5, 100}, {60, 1400}, {3, 1400}};
  // Filled in the order the records must arrive, which for the other thread's packet is not the
  // order of the calls.
  std::vector<std::string> expected;
  for (int b = 0; b < static_cast<int>(std::size(kBatches)); ++b) {
    BeginPacketBatchToServer();
    for (int i = 0; i < kBatches[b].count; ++i) {
      expected.push_back(packet(b, i, kBatches[b].size));
      send(expected.back());
      if (b == 1 && i == 2) {
        // Another thread's packet waits for the batch's end.
        std::thread other([&] { send("other thread"); });
        // Gives the other thread time to reach its send. If that send did not wait for the batch,
        // its packet would show up at the gateway during this pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(rec_.Has("gateway_packet:other thread"));
        // Sends the rest of the batch, packets 3 and 4, while the other thread is still held back.
        for (int k = i + 1; k < kBatches[b].count; ++k) {
          expected.push_back(packet(b, k, kBatches[b].size));
          send(expected.back());
        }
        // The batch has to end before the join: the other thread's send waits for that end, so
        // joining first would never return.
        EndPacketBatchToServer();
        other.join();
        expected.push_back("other thread");
        break;
      }
    }
    // Batch 1 was already ended inside the loop, before its break, and must not be ended twice.
    if (b != 1) EndPacketBatchToServer();
  }
  ASSERT_TRUE(rec_.WaitCount("gateway_packet:", static_cast<int>(expected.size()))) << rec_.Dump();
  std::vector<std::string> got;
  for (const std::string& line : rec_.Lines()) {
    if (line.rfind("gateway_packet:", 0) == 0) got.push_back(line.substr(15));
  }
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Compares with EXPECT_TRUE and prints only the first 12 characters, enough for the packet's
    // name; EXPECT_EQ would print up to 1,400 bytes for each side.
    EXPECT_TRUE(got[i] == expected[i]) << "record " << i << ": " << got[i].substr(0, 12) << " for "
                                       << expected[i].substr(0, 12);
  }
  // Payload only, on both ends: 40 + 500 + 84,000 + 4,200 for the batches and 12 for the other
  // thread's packet, 88,752 bytes in 70 records.
  size_t bytes = 0;
  for (const std::string& p : expected) bytes += p.size();
  EXPECT_EQ(client->bytes_up(), bytes);
  EXPECT_EQ(server->bytes_from_client(), bytes);
}

// The LAN client link with a look at every send before it is passed on.
class WatchedClientLink : public ForwardingClientLink {
 public:
  WatchedClientLink(std::unique_ptr<IClientCon> inner, std::function<void()> on_send)
      : ForwardingClientLink(std::move(inner)), on_send_(std::move(on_send)) {}
  // The callback runs on the sending thread before any byte is passed on. Both ways of sending are
  // watched, since the session may use either.
  int Send(const void* data, size_t length) override {
    on_send_();
    return ForwardingClientLink::Send(data, length);
  }
  int TrySend(const void* data, size_t length) override {
    on_send_();
    return ForwardingClientLink::TrySend(data, length);
  }

 private:
  std::function<void()> on_send_;
};

// The ping tool tells a step that went through the tunnel by the upload
// count having moved when the answer is back, so a packet is counted by the
// time its record can reach the server, on the direct and the queued way.
TEST_F(SessionTest, APacketIsCountedUpBeforeItsRecordIsSent) {
  std::shared_ptr<ServerCon> server = StartVpnServer(ServerOptions(), hooks_);
  ASSERT_TRUE(rec_.WaitCount("server_state:", 1)) << rec_.Dump();
  // Limits the look to one send: the exchange in the callback clears it, so handshake records and
  // later sends leave seen alone.
  std::atomic<bool> armed{false};
  std::atomic<uint64_t> seen{0};
  // Weak, so that the callback in the session's own link does not keep the session alive.
  std::weak_ptr<ClientCon> watched;
  ClientConOptions co;
  co.keepalive_timer = false;
  co.handshake_timeout_ms = 2000;
  co.link_factory = [&]() -> std::unique_ptr<IClientCon> {
    return std::make_unique<WatchedClientLink>(
        std::make_unique<LanClientCon>("127.0.0.1", GetLanPorts().tunnel_port, nullptr), [&] {
          if (!armed.exchange(false)) return;
          if (std::shared_ptr<ClientCon> c = watched.lock()) seen.store(c->bytes_up());
        });
  };
  std::shared_ptr<ClientCon> client = ClientCon::StartSession(pair_key_, "", "CliDev1", co, hooks_);
  // Set only after the client has started, when its link may already be sending. The callback
  // reads watched only after finding armed true, and armed is first set further down, so the two
  // do not meet.
  watched = client;
  ASSERT_TRUE(rec_.WaitCount("client_state:2", 1)) << rec_.Dump();
  ASSERT_TRUE(WaitFor([&] { return server->state() == 3; }));
  const std::string up = "counted before it goes";
  for (int i = 1; i <= 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the queue falls idle: a direct send
    const uint64_t before = client->bytes_up();
    armed.store(true);
    SendPacketToServer(reinterpret_cast<const uint8_t*>(up.data()), up.size());
    ASSERT_TRUE(rec_.WaitCount("gateway_packet:", i)) << rec_.Dump();
    // A cleared flag proves that the callback ran for this packet; without it, seen could be a
    // value from an earlier turn.
    EXPECT_FALSE(armed.load());
    // The packet has 22 bytes, so the sends must see 22, 44 and 66. A count made after the send
    // would still show before.
    EXPECT_EQ(seen.load(), before + up.size()) << "send " << i;
  }
}

TEST_F(SessionTest, AnOffAfterTheHandshakeStartsNoAdapterAndEndsTheSession) {
  // Create only makes the session the current one; no server runs in this test, and the
  // handshake's result is handed in by the direct call below.
  std::shared_ptr<ClientCon> c = ClientCon::Create(pair_key_, "", "TstDev1", {}, hooks_);
  ASSERT_TRUE(c->IsCurrent());
  ui_->client_state = 0;  // the user's off landed after the session's own test
  c->OnClientConResult("");
  EXPECT_FALSE(rec_.Has("adapter_start:")) << rec_.Dump();
  // With the state at 0 the fake's ExchangeClientState refuses the move to 2 and adds no line. The
  // session must take that refusal as the user's off and give up its place as the current client.
  EXPECT_FALSE(rec_.Has("client_state:2")) << rec_.Dump();
  EXPECT_FALSE(c->IsCurrent());
}

// Tokens are compared without regard to case. Whether a value pointer is passed changes the match:
// without one the token must be the whole piece, so "TAZOP" does not match "TAZOP5"; with one, the
// rest of the piece is the value, here "5", and a token with nothing after it, like "vema", is
// refused.
TEST(SessionPrefsTest, HasDebugToken) {
  const std::string code = "GLOSK_TAZOP5_vema";
  std::string value;
  EXPECT_TRUE(HasDebugToken(&code, "glosk"));
  EXPECT_TRUE(HasDebugToken(&code, "VEMA"));
  EXPECT_FALSE(HasDebugToken(&code, "TAZOP"));
  EXPECT_TRUE(HasDebugToken(&code, "TAZOP", &value));
  EXPECT_EQ(value, "5");
  EXPECT_FALSE(HasDebugToken(&code, "VEMA", &value));
}

}  // namespace
}  // namespace zr::test
