// The connected client's texts (tunnel kind, counters, details), the pairing
// countdown and the pairing message, and the ping tool's transcript.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "engine/crypto/aes.h"
#include "engine/crypto/keyed.h"
#include "engine/wan/cloud_messages.h"
#include "shell/client/client_pairing.h"
#include "shell/client/client_ping.h"
#include "shell/client/client_stats.h"
#include "support/fake_clock.h"
#include "unit/client/client_env.h"
#include "zr/os/socket.h"

namespace zr::test {
namespace {

// Flags of 0 mean direct whatever the peer flags and relay id say. Flags of 99 look at the peer
// bits: 0x90 holds both 0x10 and 0x80 and gives "hotspot". Other values are relayed, with the
// flags padded to two digits and the relay id after them; the row with 12 and 0x10 shows that the
// peer bits no longer count there.
TEST(TunnelKindTest, Table) {
  struct Case {
    int tun_flags, peer_flags, relay_id;
    const char* text;
  } cases[] = {
      {0, 0x90, 5, ", direct"},       {99, 0x90, 0, ", hotspot"},  // 0x10 wins over 0x80
      {99, 0x80, 0, ", local2"},      {99, 0x40, 0, ", local"},
      {7, 0, 3, ", relayed-nat07-3"}, {12, 0x10, 0, ", relayed-nat12-0"},
  };
  for (const Case& c : cases) EXPECT_EQ(TunnelKindText(c.tun_flags, c.peer_flags, c.relay_id), c.text);
}

TEST_F(ClientTest, StatisticsTicks) {
  SetClientState(kClientConnected);
  // The fixture does not reset this mark, so the test does; left set by an earlier test, it would
  // keep the kind from being shown.
  SetTunnelKindShown(false);
  // No byte up yet: counters, no tunnel kind; an empty extra text is a field.
  platform_->stats = "0|1.20M|00:00:05|";
  // The line holds four fields split by bars: up, down, clock and extra. The last one is empty
  // here but must still count as a field.
  EXPECT_TRUE(UpdateClientStats());
  EXPECT_EQ(LastText("cli_txt_bytes_up"), "0");
  EXPECT_EQ(LastText("cli_txt_bytes_down"), "1.20M");
  EXPECT_EQ(LastText("cli_txt_clock"), "00:00:05");
  // Comparing the whole list proves that the element was set once to an empty text; LastText()
  // alone would not show how often.
  EXPECT_EQ(Texts("cli_txt_bytes_extra"), std::vector<std::string>{""});
  EXPECT_EQ(Status(), "<none>");
  // The first tick after a byte went up shows the kind, once.
  platform_->stats = "1K|1.20M|00:00:06|(12.0Mbps)";
  EXPECT_TRUE(UpdateClientStats());
  EXPECT_TRUE(UpdateClientStats());
  // Two ticks with bytes sent give one entry, so the second found the kind already shown.
  EXPECT_EQ(Texts("cli_txt_status"), std::vector<std::string>{"Tunnel: aes-256-gcm, direct"});
  EXPECT_EQ(LastText("cli_txt_bytes_extra"), "(12.0Mbps)");
  // A plain tunnel says so.
  platform_->plain = true;
  // The direct call shows the kind again even though the ticks have already shown it once.
  ShowClientTunnelKind();
  EXPECT_EQ(Status(), "Tunnel: plain, direct");
  // No session line: nothing set, the timer goes on; not connected: it ends.
  hub_->Clear();
  platform_->stats = "";
  EXPECT_TRUE(UpdateClientStats());
  // An empty line must not blank the counters, so no message is posted at all.
  EXPECT_TRUE(hub_->Messages().empty());
  SetClientState(kClientIdle);
  EXPECT_FALSE(UpdateClientStats());
}

TEST_F(ClientTest, ConnectionDetailLines) {
  struct Case {
    int permission, cell, device_type;
    const char* line1;
    const char* line3;
  } cases[] = {
      {1, 0, 0, "Permissions: Internet, no Local Network", "Server: 10.1.119.100, 203.0.113.2"},
      {5, 1, 0x300, "Permissions: Unrestricted Network Access", "Server: 10.1.119.100, 203.0.113.2, cell"},
      {3, 0, 0x100, "Permissions: Local with Discovery, no Internet", "Server: 10.1.119.100, 203.0.113.2, wifi"},
      {6, 0, 0, "Permissions: whitelisted IPs Only", "Server: 10.1.119.100, 203.0.113.2"},
  };
  SetPrefString(keys::session_offer_ip, "10.1.119.101");
  SetPrefString(keys::session_offer_router, "10.1.119.100");
  SetPrefString(keys::session_final_server_ip, "203.0.113.2");
  uint32_t mine = 0;
  ASSERT_TRUE(os::ParseIpv4Address("198.51.100.2", &mine));
  // The preference holds a signed number, so the address goes in through a cast that keeps its 32
  // bits; its sign has no meaning.
  SetPrefInt(keys::session_my_connect_ip, static_cast<int32_t>(mine));
  for (const Case& c : cases) {
    SetPrefInt(keys::session_offer_permission, c.permission);
    SetPrefInt(keys::session_cell_remote, c.cell);
    SetPrefInt(keys::session_peer_device_type, c.device_type);
    ShowClientConnectionDetails();
    EXPECT_EQ(LastText("cli_txt_connect_details1"), c.line1);
    EXPECT_EQ(LastText("cli_txt_connect_details2"), "Client: 10.1.119.101, 198.51.100.2");
    EXPECT_EQ(LastText("cli_txt_connect_details3"), c.line3);
  }
  EXPECT_TRUE(Posted("showConnectPanel(true, true)"));
}

// A pairing as the thread leaves it once the code is shown (no thread runs).
std::shared_ptr<ClientPairing> ShownPairing() {
  auto p = std::make_shared<ClientPairing>(123456, 5, std::array<uint8_t, 16>{}, "127.0.0.1");
  // Registering the pairing is what lets the cancel answer, the off button and PairingRunning()
  // find it. The caller shares ownership, so it can still tick the object after the pairing has
  // ended.
  RunningPairing().Set(p);
  p->StartCountdownForTest();
  return p;
}

TEST_F(ClientTest, PairingCountdownAndItsEnds) {
  SetClientState(kClientRequesting);
  std::shared_ptr<ClientPairing> p = ShownPairing();
  // Each tick takes one second off 600: the first shows 09:59, 598 more bring it to 00:01, and the
  // 600th ends the pairing and returns false.
  EXPECT_TRUE(p->TimerTick());
  EXPECT_EQ(LastText("cli_txt_pairing_timer"), "Pairing code expires in 09:59");
  for (int i = 0; i < 598; ++i) ASSERT_TRUE(p->TimerTick());
  EXPECT_EQ(LastText("cli_txt_pairing_timer"), "Pairing code expires in 00:01");
  EXPECT_FALSE(p->TimerTick());
  EXPECT_EQ(Status(), "VPN server pairing timed out.");
  EXPECT_EQ(Boxes(), std::vector<std::string>{"VPN server pairing timed out."});
  EXPECT_TRUE(Posted("showInputDlg('cli_dlg_pairing', 'hide')"));
  EXPECT_FALSE(PairingRunning());
  // A tick after the end returns false again and must not open a second box, hence the count of 1
  // below.
  EXPECT_FALSE(p->TimerTick());
  EXPECT_EQ(Boxes().size(), 1u);

  // Cancel: one text, and the old countdown never drives a new pairing.
  hub_->Clear();
  std::shared_ptr<ClientPairing> first = ShownPairing();
  OnClientDialogInput("cli_dlg_pairing", "cancelled");
  EXPECT_EQ(Status(), "VPN Pairing cancelled.");
  std::shared_ptr<ClientPairing> second = ShownPairing();
  // The cancelled pairing refuses its tick although another one is now registered; the untouched
  // countdown of the second shows that the two do not mix.
  EXPECT_FALSE(first->TimerTick());
  EXPECT_EQ(second->countdown(), kPairingSeconds);
  EXPECT_TRUE(second->TimerTick());
  EXPECT_EQ(LastText("cli_txt_pairing_timer"), "Pairing code expires in 09:59");
  // The off button stops it with its own text only.
  hub_->Clear();
  // The off button is tested from the requesting state, so the state is set again after the cancel
  // above.
  SetClientState(kClientRequesting);
  OnClientButton("cli_btn_off");
  // The full list is compared, so a cancel text from the pairing next to the button's own would
  // fail here.
  EXPECT_EQ(Texts("cli_txt_status"), std::vector<std::string>{"Client connection cancelled"});
  EXPECT_FALSE(PairingRunning());
  // The off button has already ended this pairing, so a second stop has nothing to do and says so
  // with false.
  EXPECT_FALSE(second->Stop());
}

std::array<uint8_t, 128> PairingMessage(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& s,
                                        const std::array<uint8_t, 16>& pair_key, const std::string& hw,
                                        const std::string& name) {
  // The message starts as 128 zero bytes: the encrypted key goes to 16 to 31, the hardware id to
  // 56 and the name to 64. Neither string gets a terminator of its own; a seven-character id
  // leaves byte 63 zero. Lengths are not checked, so a name may have at most 64 characters.
  std::array<uint8_t, 128> m{};
  std::array<uint8_t, 16> enc = pair_key;
  // The encryption works in place, so it runs on a copy and the caller's pair key stays plain for
  // comparison.
  CbcEncryptWithKey(key.data(), s.data(), enc.data(), enc.size());
  std::copy(enc.begin(), enc.end(), m.begin() + 16);
  std::copy(hw.begin(), hw.end(), m.begin() + 56);
  std::copy(name.begin(), name.end(), m.begin() + 64);
  return m;
}

TEST_F(ClientTest, PairingMessageIsStoredAndSelected) {
  std::array<uint8_t, 16> key{}, s{}, pair_key{};
  // The three arrays get different bytes, so a mix-up between them would change the stored key.
  // The pair key 0 to 15 encodes to the text expected below.
  for (int i = 0; i < 16; ++i) {
    key[i] = uint8_t(i + 1);
    s[i] = uint8_t(0x40 + i);
    pair_key[i] = uint8_t(i);
  }
  const auto m = PairingMessage(key, s, pair_key, "svrHwId", "Desktop");
  // The last argument is the SID: empty stores the key as it is, while the second call passes one
  // and gets a protected key.
  ASSERT_TRUE(StorePairingMessage(m.data(), key, s, 4242, ""));
  std::optional<PairEntry> e = SelectedServer();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, 4242);
  EXPECT_EQ(e->key, "AAECAwQFBgcICQoLDA0ODw__");  // plain: 24 characters
  EXPECT_EQ(e->name, "Desktop");
  EXPECT_EQ(e->hw_id, "svrHwId");
  EXPECT_EQ(LastText("cli_txt_selected_server"), "Desktop");
  EXPECT_EQ(GetPrefInt(keys::pref_cli_selected_pair_id), 4242);
  // With the logon gate on, the key is stored protected (44 characters); the
  // same server (hardware id) replaces its entry.
  ASSERT_TRUE(StorePairingMessage(m.data(), key, s, 4243, "S-1-5-21-9"));
  // The id changed from 4242 to 4243 but the hardware id did not, so the list still has one entry,
  // and the selection moves to the new id.
  EXPECT_EQ(ClientPairList().size(), 1u);
  e = SelectedServer();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, 4243);
  // 44 characters are what 32 bytes take in base64, against 24 for the plain 16 bytes.
  EXPECT_EQ(e->key.size(), 44u);
  EXPECT_EQ(DecryptWithSecret(e->key, "S-1-5-21-9"), "AAECAwQFBgcICQoLDA0ODw__");
  // A hardware id that is not seven characters of the id alphabet fails.
  for (const char* bad : {"", "short", "toolong1", "bad|id!"}) {
    EXPECT_FALSE(StorePairingMessage(PairingMessage(key, s, pair_key, bad, "X").data(), key, s, 7, "")) << bad;
  }
}

TEST_F(ClientTest, PairingWhoseCloudLinkFailsEndsWithTheLinkText) {
  // Nothing listens on the link port: the cloud link fails at once.
  os::SocketPtr probe = os::Socket::Open(os::SocketKind::kTcp);
  // The probe is opened but never connected; it shows that sockets work here, so the failure below
  // belongs to the link.
  ASSERT_TRUE(probe);
  SetClientState(kClientRequesting);
  StartClientPairing(123456, 5, std::array<uint8_t, 16>{}, "0.0.0.0");
  // The pairing runs on its own thread, so its end is awaited for up to 5 seconds before the state
  // and the text are read.
  ASSERT_TRUE(zr::test::WaitForText([&] { return !PairingRunning(); }));
  EXPECT_EQ(GetClientState(), kClientIdle);
  // Only part of the text is compared, as the rest may depend on how the link failed.
  EXPECT_NE(Status().find("cloud server"), std::string::npos) << Status();
}

struct PingRun {
  std::vector<std::string> lines;  // the transcript as the page builds it
};

class PingTest : public ClientTest {
 protected:
  std::string Transcript() {
    std::string out;
    static const std::regex stmt(R"(^(setText|appendText)\('cli_txt_icmp_output','([^']*)'\)$)");
    for (const std::string& s : hub_->Statements()) {
      std::smatch m;
      if (!std::regex_match(s, m, stmt)) continue;
      // A setText starts the transcript over and an appendText adds to it, just as the page would
      // show it.
      if (m[1] == "setText") out.clear();
      out += DecodeModifiedBase64Text(m[2].str());
    }
    // The fake clock may move while a reply is timed.
    return std::regex_replace(out, std::regex("time=[0-9]+ms"), "time=Nms");
  }
  void RunPing(const std::string& host, PingTools tools, int sleeps) {
    // The fake clock is installed before the thread starts, so the sleeps of the tool wait for
    // Advance() and not for real time.
    test::ScopedFakeClock clock;
    // The using lines open the constructor and Run() to the test, which can then run the tool on a
    // thread of its own and join it.
    class Runner : public IcmpThread {
     public:
      using IcmpThread::IcmpThread;
      using IcmpThread::Run;
    } runner(host, std::move(tools));
    std::atomic<bool> done{false};
    std::thread t([&] {
      runner.Run();
      done = true;
    });
    // Each sleep of the tool is let through once it has begun.
    int advanced = 0;
    // The clock moves by 1000 only when the tool is asleep. Once the tool has finished no sleeper
    // appears, the wait runs out and the loop sees done; without that limit it would hang here.
    while (!done) {
      if (clock->WaitForSleepers(1, 20)) {
        clock->Advance(1000);
        ++advanced;
      }
    }
    t.join();
    // The count is a lower bound, so an extra step of the clock does not fail the test.
    EXPECT_GE(advanced, sleeps);
  }
};

TEST_F(PingTest, Transcripts) {
  uint32_t addr = 0;
  ASSERT_TRUE(os::ParseIpv4Address("192.0.2.7", &addr));
  uint64_t bytes = 0;
  PingTools through;  // every step goes through the tunnel
  // A result of 0 means no address, with the reason in the error value. Each call raises the byte
  // count, which is how the tool tells that the lookup went through the tunnel.
  through.resolve = [&](const std::string& n, int* e) {
    ++bytes;
    *e = 0;
    return n == "host.test" ? addr : 0u;
  };
  through.ping = [&](uint32_t a, const std::vector<uint8_t>& req) {
    ++bytes;
    EXPECT_EQ(a, addr);
    // An echo request is 8 bytes of header and the 32 bytes of data that the transcript names.
    EXPECT_EQ(req.size(), 40u);
    return true;
  };
  through.bytes_up = [&] { return bytes; };
  // A literal address skips the lookup, and its blanks are trimmed. Five pings have four pauses
  // between them, hence the 4.
  RunPing("  192.0.2.7 ", through, 4);
  EXPECT_EQ(Transcript(),
            "IP address detected\nPinging 192.0.2.7 with 32 bytes of data:\n"
            "Reply from 192.0.2.7 time=Nms\nReply from 192.0.2.7 time=Nms\nReply from 192.0.2.7 time=Nms\n"
            "Reply from 192.0.2.7 time=Nms\nReply from 192.0.2.7 time=Nms\nPing done.\n");

  hub_->Clear();
  PingTools outside;  // no session: nothing goes through the tunnel
  // This error has a text of its own, "Host name not found"; the try-again error further down
  // gives the general failure text.
  outside.resolve = [](const std::string&, int* e) {
    *e = os::kWsaHostNotFound;
    return 0u;
  };
  outside.ping = [](uint32_t, const std::vector<uint8_t>&) { return false; };
  // The count never moves, so every lookup and ping in these runs is marked "-not intercepted".
  outside.bytes_up = [] { return uint64_t{0}; };
  // A failed lookup ends the run before the first ping, so no sleep is required.
  RunPing("nowhere.test", outside, 0);
  EXPECT_EQ(Transcript(),
            "Looking up IP address for nowhere.test...\nHost name not found -not intercepted\nPing done.\n");
  hub_->Clear();
  outside.resolve = [](const std::string&, int* e) {
    *e = os::kWsaTryAgain;
    return 0u;
  };
  RunPing("nowhere.test", outside, 0);
  EXPECT_EQ(Transcript(),
            "Looking up IP address for nowhere.test...\nFailed to resolve hostname. -not intercepted\nPing done.\n");
  hub_->Clear();
  outside.resolve = [&](const std::string&, int* e) {
    *e = 0;
    return addr;
  };
  // Unanswered pings do not cut the run short: all five are sent, with the same four pauses.
  RunPing("host.test", outside, 4);
  EXPECT_EQ(Transcript(),
            "Looking up IP address for host.test...\nFound 192.0.2.7 -not intercepted\n"
            "Pinging 192.0.2.7 with 32 bytes of data:\n"
            "Request timed out. -not intercepted\nRequest timed out. -not intercepted\n"
            "Request timed out. -not intercepted\nRequest timed out. -not intercepted\n"
            "Request timed out. -not intercepted\nPing done.\n");
}

TEST(EchoRequestTest, Shape) {
  const std::vector<uint8_t> m = BuildEchoRequest(0x1234);
  ASSERT_EQ(m.size(), 40u);
  // Type 8 with code 0 is the ICMP echo request.
  EXPECT_EQ(m[0], 8);
  EXPECT_EQ(m[1], 0);
  EXPECT_EQ(m[4], 0x34);  // little-endian identifier
  EXPECT_EQ(m[5], 0x12);
  // Bytes 6 and 7 are the sequence number, which is 0 here.
  EXPECT_EQ(m[6], 0);
  EXPECT_EQ(m[7], 0);
  EXPECT_EQ(std::string(m.begin() + 8, m.end()), kPingData);
  // The checksum over the whole message folds to zero.
  uint32_t sum = 0;
  // The size was asserted to be 40, an even number, so m[i + 1] stays in range. The words are read
  // low byte first, like the identifier.
  for (size_t i = 0; i < m.size(); i += 2) sum += uint32_t(m[i]) | uint32_t(m[i + 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // With the checksum included, the one's-complement sum of a valid message is 0xFFFF, whose
  // complement is zero.
  EXPECT_EQ(sum, 0xFFFFu);
}

}  // namespace
}  // namespace zr::test
