// Server activation and pairing: the status lines and the server-off state,
// the paired-client texts, the pairing dialog, and the cloud answers.
#include "engine/crypto/md5.h"
#include "engine/session/server_con.h"
#include "shell/cloud/cloud_client.h"
#include "unit/cloud/cloud_test_util.h"
#include "unit/server/server_env.h"

namespace zr::test {
namespace {

// Drives the server page through its entry points (buttons, dialog answers and cloud responses)
// and reads the outcome from what the recording hub collected. Statements pile up in the hub, so a
// test clears it before checking a new step on its own. The pair list, the cloud session key and
// the link address are state shared across calls, and several tests check which of them a refused
// answer may change. Where requests go out, CloudSeams records the answers, and WaitIdle has to
// come before they are read.
class ServerActivationTest : public ServerShellTest {
 protected:
  void TearDown() override {
    // Cloud work has to finish before the base fixture stops the restarter and resets the log
    // folder.
    CloudSeams::WaitIdle();
    ServerShellTest::TearDown();
  }
  std::string Key16() {
    uint8_t k[16];
    // Sixteen bytes is the length the answers accept; ErrorAnswers shows 15 and 17 refused.
    for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(i + 1);
    return EncodeModifiedBase64(k, 16);
  }
};

TEST_F(ServerActivationTest, ServerOffStateWithAndWithoutDetail) {
  ShowServerOff("");
  EXPECT_EQ(LastText("svr_txt_status"), "Turn on to allow client connections");
  EXPECT_EQ(LastText("svr_txt_activate"), "Activate VPN Server");
  EXPECT_EQ(ActiveButtons(), (std::vector<std::string>{"svr_btn_off"}));
  // An empty message changes the page but opens no box.
  EXPECT_TRUE(MessageBoxes().empty());

  ShowServerOff("Bad pairing id detected.", "Please try again later.");
  ShowServerOff("No dot", "Detail.");
  // The two parts are joined with a dot only when the first lacks one, so "No dot" gains it and
  // the other message does not get a second.
  EXPECT_EQ(MessageBoxes(),
            (std::vector<std::string>{"Bad pairing id detected. Please try again later.", "No dot. Detail."}));
}

TEST_F(ServerActivationTest, StatusLinesGoToTheLogOnlyWhenAsked) {
  ServerLogFileOp("open");
  SetServerStatusText("quiet", false);
  SetServerActivateText("loud", true);
  EXPECT_EQ(LastText("svr_txt_status"), "quiet");
  EXPECT_EQ(LastText("svr_txt_activate"), "loud");
  const std::vector<std::string> lines = PostedLogLines();
  ASSERT_EQ(lines.size(), 1u);
  // The first 15 characters are a prefix that is not compared.
  EXPECT_EQ(lines[0].substr(15), "] loud\n");
}

TEST_F(ServerActivationTest, PairedClientCountAndJoinedKeys) {
  ShowPairedClientCount();
  EXPECT_EQ(LastText("svr_txt_paired_clients"), "Empty");
  AddClient(88, "B", "HwB0001");
  ShowPairedClientCount();
  EXPECT_EQ(LastText("svr_txt_paired_clients"), "1 Device");
  AddClient(1234, "A", "HwA0001");
  ShowPairedClientCount();
  EXPECT_EQ(LastText("svr_txt_paired_clients"), "2 Devices");
  // Add puts the newest first.
  EXPECT_EQ(JoinPairedIds(), "1234|88");
  const std::vector<PairEntry> e = ServerPairList().Entries();
  EXPECT_EQ(JoinPairedKeys(), ShortHashId(e[0].key) + "|" + ShortHashId(e[1].key));
  // Two short ids of 14 characters together, plus the bar between them.
  EXPECT_EQ(JoinPairedKeys().size(), 15u);
}

TEST_F(ServerActivationTest, PairingDialogAnswers) {
  CloudSeams seams;
  seams.context->SetMode(kAppModeServer);
  // Outer blanks are dropped, but an inner blank, a letter or a wrong length makes the code
  // invalid. "Cancelled" with a capital is just a bad code; only the lower-case word, tried at the
  // end, cancels.
  struct Case {
    const char* answer;
    bool sent;
  } cases[] = {{" 123456 ", true}, {"123456", true},     {"12345", false}, {"1234567", false},
               {"123 456", false}, {"Cancelled", false}, {"12345a", false}};
  size_t sent = 0;
  for (const Case& c : cases) {
    hub_->Clear();
    OnPairingDialogAnswer(c.answer);
    EXPECT_EQ(Dialogs(), (std::vector<std::string>{"svr_dlg_pairing|hide"})) << c.answer;
    if (c.sent) {
      ++sent;
      EXPECT_EQ(LastText("svr_txt_status"), "Pairing with client device...") << c.answer;
    } else {
      EXPECT_EQ(LastText("svr_txt_status"), "Invalid Pairing Code.") << c.answer;
      EXPECT_EQ(MessageBoxes(), (std::vector<std::string>{"Invalid Pairing Code. Please enter the 6-digit number "
                                                          "displayed in the Zorvane app on the client device."}));
    }
  }
  ASSERT_TRUE(CloudSeams::WaitIdle());
  // No deployment here: each request is answered "not configured", by name
  // (an answer superseded by the next request is dropped).
  ASSERT_GE(seams.server->answers().size(), 1u);
  // Two codes in the table are valid, so one or two answers may arrive, depending on whether the
  // second request overtook the first.
  ASSERT_LE(seams.server->answers().size(), sent);
  EXPECT_EQ(seams.server->answers()[0].first, "server_pairing");

  hub_->Clear();
  OnPairingDialogAnswer("cancelled");
  EXPECT_EQ(LastText("svr_txt_status"), "Pairing Cancelled.");
  // Cancelling posts no hide call, unlike the answers above.
  EXPECT_TRUE(Dialogs().empty());
}

TEST_F(ServerActivationTest, OnWithNoPairedClientOpensThePairingDialog) {
  CloudSeams seams;
  seams.context->SetMode(kAppModeServer);
  SetPermission("lan");
  OnServerButton("svr_btn_on");
  EXPECT_NE(ServerStartTick(), 0u);
  // The off button is locked while starting and must be released again within the three seconds
  // waited for below.
  EXPECT_TRUE(HasStatement("enableButton('svr_btn_off', false)"));
  EXPECT_EQ(LastText("svr_txt_status"), "Pairing with client");
  // The second bar belongs to the call's own argument, which carries the encoded password text and
  // the permission label; Dialogs adds only the first.
  EXPECT_EQ(Dialogs(),
            (std::vector<std::string>{"svr_dlg_pairing|" + EncodeModifiedBase64Text("(No Password)") + "|Local Only"}));
  ASSERT_TRUE(WaitUntil([&] { return HasStatement("enableButton('svr_btn_off', true)"); }, 3000));
  ASSERT_TRUE(CloudSeams::WaitIdle());
  EXPECT_TRUE(seams.server->answers().empty()) << "no server_wait without a paired client";

  // With a password set the dialog shows the mask, never the password.
  SetPrefString(keys::pref_svr_password, "YWJjZGVm");
  hub_->Clear();
  OpenPairingDialog();
  EXPECT_EQ(Dialogs(), (std::vector<std::string>{"svr_dlg_pairing|" + EncodeModifiedBase64Text(kServerPasswordMask) +
                                                 "|Local Only"}));
}

TEST_F(ServerActivationTest, NewClientAtTheLimitOnlyShowsTheMessage) {
  // Each client needs its own hardware id, since pairing a known device replaces its entry instead
  // of adding one.
  for (int i = 1; i <= 9; ++i) AddClient(i, "C", "HwNo" + std::to_string(i));
  OnServerButton("svr_btn_new_client");
  EXPECT_EQ(Dialogs().size(), 1u) << "nine clients: the dialog opens";
  AddClient(10, "C", "HwNo10");
  hub_->Clear();
  OnServerButton("svr_btn_new_client");
  EXPECT_TRUE(Dialogs().empty());
  EXPECT_EQ(MessageBoxes(), (std::vector<std::string>{"Zorvane server can only pair with a maximum of 10 client "
                                                      "devices. Please remove an existing pairing before adding new "
                                                      "one."}));
}

// The box text is put together from the answer. A nonzero errCode goes in brackets before the
// final dot, so "Device is busy." with 5 becomes "Device is busy (5)."; a zero or absent code adds
// nothing. The closing sentence depends on the request name, and an empty body counts as a failed
// request.
TEST_F(ServerActivationTest, ErrorAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string box;
  } cases[] = {
      {"server_wait", "", "Server request failed. Try again later. Verify Internet connectivity if issue persists."},
      {"server_wait", "err=Device is busy&errCode=5", "Device is busy (5). Failed to start VPN server."},
      {"server_wait", "err=Device is busy.&errCode=5", "Device is busy (5). Failed to start VPN server."},
      {"server_pairing", "err=Unknown code.&errCode=0", "Unknown code. Failed to pair with client device."},
      {"server_wait", "err=Fail to open Internet connection (12007).",
       "Fail to open Internet connection (12007). Failed to start VPN server."},
      {"server_wait", "sessionKey=" + EncodeModifiedBase64("0123456789abcde", 15) + "&iceServerAddr=1.2.3.4",
       "Bad connection parameters encoding. Please try again later."},
      {"server_wait", "sessionKey=" + EncodeModifiedBase64("0123456789abcdefg", 17),
       "Bad connection parameters encoding. Please try again later."},
  };
  for (const Case& c : cases) {
    hub_->Clear();
    OnServerCloudResponse(c.name, c.body);
    EXPECT_EQ(MessageBoxes(), (std::vector<std::string>{c.box})) << c.body;
    EXPECT_EQ(ActiveButtons().back(), "svr_btn_off");
    // A refused answer must not leave a server object behind.
    EXPECT_FALSE(CurrentServer());
  }
  EXPECT_EQ(ServerCloudSessionKey(), "") << "refused answers change nothing";
}

TEST_F(ServerActivationTest, PairingAnswers) {
  CloudSeams seams;
  seams.context->SetMode(kAppModeServer);
  const std::string key = Key16();
  const std::string pair_key = EncodeModifiedBase64Text("pairing-key-0123456789");
  // Zero, empty and non-numeric ids are all refused, and nothing is added to the pair list.
  for (const char* id : {"0", "", "x12"}) {
    hub_->Clear();
    OnServerCloudResponse("server_pairing",
                          "sessionKey=" + key + "&iceServerAddr=10.0.0.9&pairId=" + id + "&pairKey=" + pair_key);
    EXPECT_EQ(MessageBoxes(), (std::vector<std::string>{"Bad pairing id detected. Please try again later."})) << id;
    EXPECT_EQ(ServerPairList().size(), 0u);
  }
  EXPECT_EQ(ServerCloudSessionKey(), key) << "the key test came before the id test";
  // The link address is also kept although the pairing itself was refused.
  EXPECT_EQ(ServerCloudLinkAddress(), "10.0.0.9");

  hub_->Clear();
  // The client name travels encoded and is stored decoded, while the pair key is stored in its
  // encoded form.
  const std::string answer = "sessionKey=" + key + "&iceServerAddr=10.0.0.9&pairId=77&pairKey=" + pair_key +
                             "&cliName=" + EncodeModifiedBase64Text("Phone") + "&hwId=HwPhone";
  OnServerCloudResponse("server_pairing", answer);
  ASSERT_EQ(ServerPairList().size(), 1u);
  const PairEntry e = ServerPairList().Entries()[0];
  EXPECT_EQ(e.id, 77);
  EXPECT_EQ(e.key, pair_key);
  EXPECT_EQ(e.name, "Phone");
  EXPECT_EQ(e.hw_id, "HwPhone");
  EXPECT_EQ(LastText("svr_txt_paired_clients"), "1 Device");
  EXPECT_EQ(LastText("svr_txt_status"), "Pairing completed, starting VPN server...");
  // The same device paired again replaces its entry.
  OnServerCloudResponse("server_pairing", "sessionKey=" + key + "&pairId=78&pairKey=" + pair_key + "&hwId=HwPhone");
  EXPECT_EQ(ServerPairList().size(), 1u);
  // The match is on hwId: id 77 gives way to 78 and the list stays at one entry.
  EXPECT_EQ(ServerPairList().Entries()[0].id, 78);
  ASSERT_TRUE(CloudSeams::WaitIdle());
  // Both accepted pairings may ask for server_wait, and a newer request can replace the older, so
  // at least one answer is certain.
  ASSERT_GE(seams.server->answers().size(), 1u);
  EXPECT_EQ(seams.server->answers()[0].first, "server_wait") << "pairing goes on with server_wait";
}

TEST_F(ServerActivationTest, OffWithoutASessionAndTurnOffTwice) {
  ServerLogFileOp("open");
  OnServerButton("svr_btn_off");
  // Both lines appear even though no session was running.
  EXPECT_EQ(Texts("svr_txt_status"), (std::vector<std::string>{"Turning off VPN server...", "VPN server turned off"}));
  EXPECT_TRUE(HasStatement("enableButton('svr_btn_on', false)"));
  for (const std::string& l : PostedLogLines()) EXPECT_EQ(l.find("===="), std::string::npos);
  hub_->Clear();
  // Once off, a further turn-off returns false and posts nothing, so its reason text never reaches
  // the page.
  EXPECT_FALSE(TurnOffServerUi("nothing runs"));
  EXPECT_TRUE(hub_->Messages().empty());
}

}  // namespace
}  // namespace zr::test
