// Client and server handshakes against each other over an in-memory stream:
// the outcome table (keys, passwords, devices, protected keys, flags), the
// choice of a paired entry by key, time-outs, and records in both directions
// after the handshake.
#include "engine/proto/handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "engine/config/deployment.h"
#include "engine/crypto/keyed.h"
#include "engine/proto/handshake_records.h"
#include "handshake_fakes.h"
#include "memory_link.h"
#include "test_deployment.h"

namespace zr {
namespace {

using test::Entry;
using test::KeyText;

// Runs the client and server handshakes against each other over an in-memory link, with fake
// environments that record what each side asked, saved and showed. An untouched Duo is a setup
// that succeeds, and each test changes a few fields before the run. Go runs the server on end b in
// a second thread and the client on end a, joins, and hands the agreed plain mode to both tunnel
// ends. Tests that need a silent or scripted peer skip Go, so they must fill in the peer check
// marker themselves.
struct Duo {
  test::ScopedDeployment deployment;
  test::MemoryLinkPair pair;
  test::FakeClientEnv cenv;
  test::FakeServerEnv senv;
  ClientHandshakeParams cparams;
  ServerHandshakeParams sparams;
  test::TunnelEnd client{RecordDirection::kClientToServer};
  test::TunnelEnd server{RecordDirection::kServerToClient};
  ClientHandshakeResult cres;
  ServerHandshakeResult sres;

  Duo() {
    // This is the key the selected server entry below also holds. Changing either one alone makes
    // the handshake fail.
    cparams.pairing_key = KeyText(1);
    cparams.device_id = "CliDev1";
    cparams.recv_timeout_ms = 5000;
    sparams.recv_timeout_ms = 5000;
    sparams.reject_wait_ms = 10;
    senv.selected = Entry(7, KeyText(1), "Laptop", "");
  }

  // Both sides as their sessions run them: a side that fails closes its end.
  void Go() {
    std::thread t([this] {
      sparams.peer_check.marker = PeerCheckMarker(&sparams.peer_check.error);
      sres = RunServerHandshake(pair.b, senv, sparams, &server.send, &server.receive);
      // Closing wakes a receive on the other end, which returns 0 once the bytes already sent are
      // read. A rejection therefore still arrives, and the peer need not wait out its 5000 ms. The
      // "read 0" errors in the outcome table come from the client closing in the same way.
      if (!sres.error.empty()) pair.b.Close();
    });
    cparams.peer_check.marker = PeerCheckMarker(&cparams.peer_check.error);
    cres = RunClientHandshake(pair.a, cenv, cparams, &client.send, &client.receive);
    if (!cres.error.empty()) pair.a.Close();
    // sres belongs to the server thread until this join; reading it earlier would be a data race.
    t.join();
    client.plain = cres.plain;
    server.plain = sres.plain;
  }
};

// One row of the outcome table. The setup runs on a fresh Duo before the handshake. Questions and
// saved entries are written as entry id and device id, so "7|CliDev1" means entry 7 with the
// client's id, and an empty list means that nothing may be asked or saved.
struct OutcomeCase {
  const char* name;
  std::function<void(Duo&)> setup;
  const char* client_error;
  const char* server_error;
  std::vector<std::string> questions;
  std::vector<std::string> saved;
};

TEST(Handshake, OutcomeTable) {
  const std::string protected_key = EncryptWithSecret(KeyText(1), "S-1-5-21-1000");
  // The row lambdas hold this key by reference. Checking its shape first makes a bad key fail here
  // and not as a handshake error further down.
  ASSERT_EQ(protected_key.size(), 44u);
  const std::vector<OutcomeCase> cases = {
      {"accepted, new pairing takes the client's device id", [](Duo&) {}, "", "", {}, {"7|CliDev1"}},
      {"accepted with the same password on both sides",
       [](Duo& r) {
         r.senv.password = "cGFzc3dvcmQ_";
         r.cparams.password = "cGFzc3dvcmQ_";
       },
       "",
       "",
       {},
       {"7|CliDev1"}},
      {"accepted with the stored device id",
       [](Duo& r) { r.senv.selected->hw_id = "CliDev1"; },
       "",
       "",
       {},
       {"7|CliDev1"}},
      {"wrong key",
       [](Duo& r) { r.cparams.pairing_key = KeyText(2); },
       "Connection refused by server.",
       "Authentication err: client info corruption received.",
       {},
       {}},
      {"wrong password",
       [](Duo& r) {
         // The pairing key still matches, so the server can decipher the client's record and name
         // the entry in its error; only the proof fails. With a wrong key it gets no further than
         // the corruption error.
         r.senv.password = "right";
         r.cparams.password = "wrong";
       },
       "Invalid password, please verify and try again",
       "Wrong password from Laptop",
       {},
       {}},
      {"no password against a password-protected server",
       [](Duo& r) { r.senv.password = "right"; },
       "Invalid password, please verify and try again",
       "Wrong password from Laptop",
       {},
       {}},
      {"a password against a server without one is ignored",
       [](Duo& r) { r.cparams.password = "x"; },
       "",
       "",
       {},
       {"7|CliDev1"}},
      {"changed device asks once",
       [](Duo& r) { r.senv.selected->hw_id = "OldDev9"; },
       "Client device need confirming on server side",
       "Connection rejected: Laptop",
       {"7|CliDev1"},
       {}},
      {"empty client id against a stored one",
       [](Duo& r) {
         // An empty id cannot replace the stored one, so the server refuses without asking. The
         // row before, with a real new id, asks once and saves nothing.
         r.senv.selected->hw_id = "OldDev9";
         r.cparams.device_id = "";
       },
       "Client device need confirming on server side",
       "Connection rejected: Laptop",
       {},
       {}},
      {"empty client id on a new pairing stores nothing", [](Duo& r) { r.cparams.device_id = ""; }, "", "", {}, {}},
      {"malformed client device id",
       [](Duo& r) { r.cparams.device_id = "a|b^c"; },
       "Connection refused by server.",
       "Authentication err: bad client device id.",
       {},
       {}},
      {"protected key with the SID",
       [&](Duo& r) {
         // The server's entry keeps the unprotected key, so acceptance shows that the client
         // recovered exactly that key with its SID.
         r.cparams.pairing_key = protected_key;
         r.cenv.sid = "S-1-5-21-1000";
       },
       "",
       "",
       {},
       {"7|CliDev1"}},
      {"protected key under another SID is a wrong key",
       [&](Duo& r) {
         // The wrong SID does not stop the client locally. It goes on with a key that does not
         // fit, and the failure appears only when the server tries to decipher the client's
         // record.
         r.cparams.pairing_key = protected_key;
         r.cenv.sid = "S-1-5-21-2000";
       },
       "Connection refused by server.",
       "Authentication err: client info corruption received.",
       {},
       {}},
      {"protected key without a SID",
       [&](Duo& r) { r.cparams.pairing_key = protected_key; },
       "Encrypted pairKey missing authentication. Remove pairing and try again.",
       "Authentication err: read 0",
       {},
       {}},
      {"bad pairing key text",
       [](Duo& r) { r.cparams.pairing_key = "c2hvcnQ_"; },
       "Bad pairing key",
       "Authentication err: read 0",
       {},
       {}},
      {"bad key in the server's entry",
       [](Duo& r) { r.senv.selected->key = "nope"; },
       "Fail to receive init data from VPN server.",
       "Authentication err: bad pairing key",
       {},
       {}},
      {"link connect error",
       [](Duo& r) { r.cenv.connect_error = "TCP10061"; },
       "TCP10061",
       "Authentication err: read 0",
       {},
       {}},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own Duo, because a failing side closes its link and the fakes add up what
    // they saw.
    Duo r;
    c.setup(r);
    r.Go();
    EXPECT_EQ(r.cres.error, c.client_error);
    EXPECT_EQ(r.sres.error, c.server_error);
    EXPECT_EQ(r.senv.questions, c.questions);
    EXPECT_EQ(r.senv.saved, c.saved);
    // At most one read, not exactly one, since a handshake may end before the password matters.
    EXPECT_LE(r.senv.password_reads, 1);
    const bool ok = r.cres.error.empty();
    EXPECT_EQ(r.cenv.accepted.size(), ok ? 1u : 0u);
    // This is judged by the server's own result, while the accepted count above follows the
    // client's.
    EXPECT_EQ(r.senv.count_refreshes, r.sres.error.empty() ? 1 : 0);
    // Record state exists exactly on a side that succeeded, so a failed side has nothing to send
    // records with.
    EXPECT_EQ(r.client.send.initialized(), ok);
    EXPECT_EQ(r.server.send.initialized(), r.sres.error.empty());
  }
}

TEST(Handshake, AcceptedClientGetsTheServersValues) {
  Duo r;
  r.senv.permission = 5;
  // With this local address the client is offered 172.16.119.101. The loopback TCP test leaves the
  // fake's own address in place and gets 192.168.119.101.
  r.senv.local_address = Ipv4(172, 20, 0, 5);
  r.cenv.tokens = {"VEMA"};
  r.Go();
  ASSERT_EQ(r.cres.error, "");
  ASSERT_EQ(r.sres.error, "");
  // Comparing the whole list fixes the order of the status texts and rules out extra ones.
  EXPECT_EQ(r.cenv.statuses, (std::vector<std::string>{"Connecting to server...", "Authenticating with server...",
                                                       "Receiving server info...", "VPN Server connected!!"}));
  EXPECT_EQ(r.cenv.connects, 1);
  EXPECT_EQ(r.cres.server_device_id, "SrvDev1");
  EXPECT_EQ(r.cres.offer_ip, "172.16.119.101");
  EXPECT_EQ(r.cres.offer_router, "172.16.119.100");
  EXPECT_EQ(r.cres.offer_permission, 5);
  EXPECT_EQ(r.cres.cell_remote, 0);
  EXPECT_EQ(r.cres.addresses.netmask, Ipv4(255, 240, 0, 0));
  EXPECT_EQ(r.cres.addresses.dns, Ipv4(172, 16, 119, 100));
  // Both sides must end with the same addresses, or packets would go to an address the other end
  // does not use.
  EXPECT_EQ(r.cres.addresses, r.sres.addresses);
  EXPECT_EQ(TunnelAddresses::Get(), r.cres.addresses);
  EXPECT_TRUE(r.cres.no_timeout);
  EXPECT_FALSE(r.cres.plain);
  // The "VEMA" token is set only in the client's environment; the server learns of it through this
  // flag.
  EXPECT_EQ(r.sres.client_flags, kClientFlagNoTimeout);
  EXPECT_TRUE(r.sres.no_timeout);
  EXPECT_FALSE(r.sres.plain);
  EXPECT_EQ(r.sres.client.name, "Laptop");
  EXPECT_EQ(r.sres.client_device_id, "CliDev1");
  // These two counters are the ends of one direction and have to move in step. They stand at 1
  // right after the handshake, before the test has sent a record.
  EXPECT_EQ(r.client.send.counter(), 1u);
  EXPECT_EQ(r.server.receive.counter(), 1u);
  TunnelAddresses::Reset();
}

TEST(Handshake, EncipheredRecordsFlowBothWaysAfterwards) {
  Duo r;
  r.senv.password = "pw";
  r.cparams.password = "pw";
  r.Go();
  ASSERT_EQ(r.cres.error, "");
  ASSERT_EQ(r.sres.error, "");
  test::ExchangeRecords(r.client, r.server, r.pair.a, r.pair.b);
}

TEST(Handshake, PlainTunnelFromTheDebugToken) {
  Duo r;
  // Only the client has this token, yet the server must end up plain as well. If the two
  // disagreed, one side would encipher records that the other reads as plain.
  r.cenv.tokens = {"GLOSK"};
  r.Go();
  ASSERT_EQ(r.cres.error, "");
  EXPECT_TRUE(r.cres.plain);
  EXPECT_TRUE(r.sres.plain);
  // The two tokens act separately: plain mode does not switch the time-out off.
  EXPECT_FALSE(r.sres.no_timeout);
  test::ExchangeRecords(r.client, r.server, r.pair.a, r.pair.b);
}

TEST(Handshake, RecordsAreReassembledWhenEveryReceiveBringsOneByte) {
  Duo r;
  // The limit is set before Go starts the second thread, because the links read it without any
  // further synchronisation.
  r.pair.a.max_chunk = 1;
  r.pair.b.max_chunk = 1;
  r.Go();
  ASSERT_EQ(r.cres.error, "");
  ASSERT_EQ(r.sres.error, "");
  // The client receives two records of 128 bytes, one byte at a time, which takes at least 256
  // receives.
  EXPECT_GE(r.pair.a.receives, 256);
  test::ExchangeRecords(r.client, r.server, r.pair.a, r.pair.b);
}

TEST(Handshake, ClientReadsNoFurtherThanTheServersAnswer) {
  // The server's answer and its first record arrive in one piece: the record
  // must be left for the record reader.
  Duo r;
  std::thread peer([&] {
    uint8_t key[16];
    const std::vector<uint8_t> k = DecodeModifiedBase64(KeyText(1));
    // The copy takes 16 bytes without a check, so the key text has to decode to at least that
    // many.
    std::memcpy(key, k.data(), 16);
    ServerInitRecord init;
    // The client uses the nonce it receives as the IV, so the same value must be passed to
    // EncipherInfoRecord below.
    init.nonce.fill(0x33);
    const HandshakeBlock ib = init.Encode();
    SendAll(r.pair.b, ib.data(), ib.size());
    HandshakeBlock cb;
    // A failed assertion here leaves only this lambda, not the test; the client would then run
    // into its own time-out.
    ASSERT_EQ(RecvExact(r.pair.b, cb.data(), cb.size(), 5000), 128);
    ServerInfoRecord info;
    // An accepting server puts the marker in the status word, the place where a rejection has its
    // code.
    info.status = test::kTestMarker;
    info.device_id = "Peer";
    HandshakeBlock sb = info.Encode();
    EncipherInfoRecord(key, init.nonce.data(), sb.data());
    // Only the 128 handshake bytes went through the cipher; the keep-alive is appended after that,
    // so both wait in the pipe together.
    std::vector<uint8_t> both(sb.begin(), sb.end());
    const std::vector<uint8_t> ka = MakeControlRecord(RecordDirection::kServerToClient, TunnelRecordType::kKeepAlive);
    both.insert(both.end(), ka.begin(), ka.end());
    SendAll(r.pair.b, both.data(), both.size());
  });
  r.cparams.peer_check.marker = PeerCheckMarker(&r.cparams.peer_check.error);
  r.cres = RunClientHandshake(r.pair.a, r.cenv, r.cparams, &r.client.send, &r.client.receive);
  peer.join();
  EXPECT_EQ(r.cres.error, "");
  EXPECT_EQ(r.cres.server_device_id, "Peer");
  // Of 128 + 32 bytes sent, the client may take only the first 128. Reading ahead would swallow
  // the start of the record stream.
  EXPECT_EQ(r.pair.a.Pending(), 32u);
}

TEST(Handshake, ServerPicksTheEntryWhoseKeyFitsWhenNoneIsSelected) {
  Duo r;
  r.senv.selected.reset();
  // The entry with the unusable key stands before the one that fits, so the search must pass over
  // it instead of failing.
  r.senv.list = {Entry(1, KeyText(11), "One", "", 0), Entry(2, "bad", "Broken", "", 1),
                 Entry(3, KeyText(13), "Three", "", 2), Entry(4, KeyText(14), "Four", "", 3)};
  r.cparams.pairing_key = KeyText(13);
  r.Go();
  EXPECT_EQ(r.cres.error, "");
  EXPECT_EQ(r.sres.error, "");
  EXPECT_EQ(r.senv.selected_by_key, std::vector<int32_t>{3});
  EXPECT_EQ(r.sres.client.name, "Three");
  EXPECT_EQ(r.senv.saved, std::vector<std::string>{"3|CliDev1"});
}

TEST(Handshake, KeyTrialStopsAtTenEntriesAndNeedsAUsableKey) {
  {
    Duo r;
    r.senv.selected.reset();
    // The entries get KeyText(30) to KeyText(40). The trial covers the first ten, up to
    // KeyText(39), so the client's key is never reached.
    for (int i = 0; i < 11; ++i) r.senv.list.push_back(Entry(100 + i, KeyText(static_cast<uint8_t>(30 + i)), "E", ""));
    r.cparams.pairing_key = KeyText(40);  // the eleventh
    r.Go();
    EXPECT_EQ(r.sres.error, "Authentication err: client info corruption received.");
    EXPECT_TRUE(r.senv.selected_by_key.empty());
  }
  {
    Duo r;
    r.senv.selected.reset();
    // The only entry has no key to try, so the server gives up before sending its first record,
    // and the client reports the missing init data.
    r.senv.list = {Entry(1, "", "Empty", "")};
    r.Go();
    EXPECT_EQ(r.sres.error, "Authentication err: bad pairing key");
    EXPECT_EQ(r.cres.error, "Fail to receive init data from VPN server.");
  }
}

TEST(Handshake, SilentPeersTimeOut) {
  {
    // A server that never sends its first record.
    Duo r;
    r.cparams.recv_timeout_ms = 150;
    r.cparams.peer_check.marker = PeerCheckMarker(&r.cparams.peer_check.error);
    // Nobody closes the other end here, so only the client's own 150 ms limit can end the call.
    r.cres = RunClientHandshake(r.pair.a, r.cenv, r.cparams, &r.client.send, &r.client.receive);
    EXPECT_EQ(r.cres.error, "Fail to receive init data from VPN server.");
  }
  {
    // A client that connects and never answers, and one that sends a byte now and then.
    for (bool drip : {false, true}) {
      Duo r;
      r.sparams.recv_timeout_ms = 300;
      std::thread dripper;
      if (drip) {
        dripper = std::thread([&] {
          // The bytes go out at about 0, 100, up to 500 ms, past the 300 ms limit. If each byte
          // restarted the clock, the server would keep waiting until all six had come.
          for (int i = 0; i < 6; ++i) {
            const uint8_t b = 0;
            r.pair.a.Send(&b, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        });
      }
      const auto start = std::chrono::steady_clock::now();
      r.sparams.peer_check.marker = PeerCheckMarker(&r.sparams.peer_check.error);
      r.sres = RunServerHandshake(r.pair.b, r.senv, r.sparams, &r.server.send, &r.server.receive);
      const auto took = std::chrono::steady_clock::now() - start;
      // The thread uses r by reference and must end before r goes away. It is joinable only in the
      // drip round.
      if (dripper.joinable()) dripper.join();
      if (drip) {
        // Some bytes came, the record never did: the deadline holds for the whole record.
        const std::string prefix = "Authentication err: read ";
        ASSERT_EQ(r.sres.error.compare(0, prefix.size(), prefix), 0) << r.sres.error;
        const int got = std::stoi(r.sres.error.substr(prefix.size()));
        // Scheduling decides how many bytes arrive before the deadline, so any count from one to
        // six is accepted.
        EXPECT_GE(got, 1);
        EXPECT_LE(got, 6);
      } else {
        // A time-out without a single byte gives -1, whereas a closed peer gives 0.
        EXPECT_EQ(r.sres.error, "Authentication err: read -1");
      }
      EXPECT_LT(took, std::chrono::milliseconds(2000));
    }
  }
}

TEST(Handshake, RefusesToRunWithoutAUsableMarker) {
  Duo r;
  // This second deployment takes the place of the one inside r. Being declared later, it is also
  // destroyed first, so the two unwind in the right order.
  test::ScopedDeployment bad(0xABCD);
  r.Go();
  EXPECT_NE(r.cres.error, "");
  EXPECT_NE(r.sres.error, "");
  // The client must refuse before it even tries to connect.
  EXPECT_EQ(r.cenv.connects, 0);
}

}  // namespace
}  // namespace zr
