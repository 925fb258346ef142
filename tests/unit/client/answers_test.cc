// The client's cloud answers and requests: every errCode and answer key the
// handler acts on, stale and foreign answers dropped, the one-time
// end-of-connection report, and the request strings.
#include <gtest/gtest.h>

#include "engine/core/text.h"
#include "engine/crypto/keyed.h"
#include "engine/crypto/md5.h"
#include "engine/session/session_prefs.h"
#include "shell/client/client_connect.h"
#include "shell/client/client_pairing.h"
#include "unit/client/client_env.h"

namespace zr::test {
namespace {

// Feeds cloud answers and button presses to the client and checks what comes out: status texts,
// message boxes, stored preferences, the client state and the calls recorded by the fake platform.
// An answer takes effect just when the client is in kClientRequesting and the pending pair id
// equals the selected server, so tests set these up before calling OnClientCloudResponse. A good
// answer stores its values, then either starts the session or asks for a password. When a counted
// connection ends, ShowClientOff sends one report and zeroes the counters.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw__";  // 16 bytes
constexpr const char* kKey15 = "AAECAwQFBgcICQoLDA0O";      // 15 bytes
constexpr const char* kKey17 = "AAECAwQFBgcICQoLDA0ODxA_";  // 17 bytes

// Builds the query string of a successful connect answer. The flags value picks the path: 0 starts
// the session at once, 1 asks for a password first. Passing another key makes an answer that is
// wrong in its key length alone.
std::string ConnectAnswer(int flags, const char* key = kKey16) {
  return std::string("sessionKey=") + key +
         "&iceServerAddr=192.0.2.10&conId=424242&serverCode=S1&tafter=60&tsend=7&trecv=200&ping1=192.0.2.10"
         "&ping2=192.0.2.11&flags=" +
         std::to_string(flags);
}

// Status and box are kept apart because they can differ: for code 413 the box adds a hint about
// activation that the status line leaves out. State 1 is kClientRequesting, as the password test
// shows with the same answer.
struct AnswerCase {
  const char* label;
  const char* body;
  const char* status;  // the status line afterwards
  const char* box;     // the message box ("" none)
  int state;           // ClientState afterwards
};

TEST_F(ClientTest, ConnectAnswersByErrorCodeAndKey) {
  // The answers are held in named strings because the table stores bare char pointers; c_str() of
  // a temporary would dangle by the time the loop runs.
  const std::string ok0 = ConnectAnswer(0), ok1 = ConnectAnswer(1), short_key = ConnectAnswer(0, kKey15),
                    long_key = ConnectAnswer(0, kKey17);
  // An error code goes in front of the closing full stop, which is added if the text has none:
  // "Busy" with 7 gives "Busy (7).", and "Please pair again." with 401 gives "Please pair again
  // (401).". Full stops earlier in the text stay where they are.
  const AnswerCase cases[] = {
      {"empty body", "", "Client request failed. Try again later", "Client request failed. Try again later", 0},
      {"transport failure", "err=Internet connection bad status code 404.", "Internet connection bad status code 404.",
       "Internet connection bad status code 404.", 0},
      {"code with full stop", "err=Invalid pairing. Please pair again.&errCode=401",
       "Invalid pairing. Please pair again (401).", "Invalid pairing. Please pair again (401).", 0},
      {"code without full stop", "err=Busy&errCode=7", "Busy (7).", "Busy (7).", 0},
      {"key spelled in capitals", "Err=Busy&ErrCode=7", "Busy (7).", "Busy (7).", 0},
      {"413 activation", "err=VPN server is not online.&errCode=413", "VPN server is not online (413).",
       "VPN server is not online (413). A notification has been sent to the server device to request activation. "
       "Try again after server is activated.",
       0},
      {"15-byte key", short_key.c_str(), "Bad connection parameters encoding.", "Bad connection parameters encoding.",
       0},
      {"17-byte key", long_key.c_str(), "Bad connection parameters encoding.", "Bad connection parameters encoding.",
       0},
      {"no password", ok0.c_str(), "Starting VPN...", "", 3},
      {"password wanted", ok1.c_str(), "VPN Server detected, password needed...", "", 1},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.label);
    hub_->Clear();
    ClientPairList().Clear();
    ClientPairList().Load(keys::pref_cli_paired_servers);
    AddServer(31);
    // State and pending id are set again for each row, since an earlier row may have left the
    // client idle or starting, and the answer would then be dropped as stale.
    SetClientState(kClientRequesting);
    SetPendingConnectPairId(31);
    OnClientCloudResponse("client_connect", c.body);
    EXPECT_EQ(Status(), c.status);
    const std::vector<std::string> boxes = Boxes();
    if (*c.box) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0], c.box);
    } else {
      EXPECT_TRUE(boxes.empty());
    }
    EXPECT_EQ(GetClientState(), c.state);
  }
}

TEST_F(ClientTest, ConnectAnswerStoresItsValuesAndStartsTheSession) {
  AddServer(31);
  SetClientState(kClientRequesting);
  SetPendingConnectPairId(31);
  SetConnectionPassword("left over");
  OnClientCloudResponse("client_connect", ConnectAnswer(0));
  EXPECT_EQ(GetPrefString(keys::session_cli_session_key_base), kKey16);
  EXPECT_EQ(GetPrefString(keys::session_cli_ice_server_address), "192.0.2.10");
  EXPECT_EQ(GetPrefInt(keys::session_con_id), 424242);
  EXPECT_EQ(GetPrefInt(keys::session_tafter), 60);
  EXPECT_EQ(GetPrefInt(keys::session_tsend), 7);
  EXPECT_EQ(GetPrefInt(keys::session_trecv), 200);
  EXPECT_EQ(GetPrefString(keys::session_ping1), "192.0.2.10");
  EXPECT_EQ(GetPrefString(keys::session_ping2), "192.0.2.11");
  // 31 ^ 424242 = 0x6792D, cut to as many digits as 424242 has in hex (5).
  EXPECT_EQ(GetPrefString(keys::pref_last_pairid), "31-6792D");
  const std::vector<std::string> texts = Texts("cli_txt_status");
  ASSERT_GE(texts.size(), 2u);
  // The wanted text is last but one, because starting the session follows at once and writes
  // "Starting VPN..." after it. The size check above keeps the index valid.
  EXPECT_EQ(texts[texts.size() - 2], "VPN Server detected, starting client...");
  // The session gets the stored key, no password (the answer emptied it) and the hardware id.
  EXPECT_EQ(platform_->Calls("session:"),
            std::vector<std::string>{"session:AAECAwQFBgcICQoLDA0ODw__||" +
                                     ShortHashId("6a1c2b3d-0000-4000-8000-00000000beef")});
}

TEST_F(ClientTest, PasswordAnswerOpensTheDialogAndWaits) {
  AddServer(31);
  SetClientState(kClientRequesting);
  SetPendingConnectPairId(31);
  OnClientCloudResponse("client_connect", ConnectAnswer(1));
  EXPECT_TRUE(Posted("showInputDlg('cli_dlg_pass', '')"));
  // The client still counts as requesting while the dialog is open, and no session call is made
  // until a password is there.
  EXPECT_EQ(GetClientState(), kClientRequesting);
  EXPECT_TRUE(platform_->Calls("session:").empty());
}

TEST_F(ClientTest, StaleAndForeignAnswersChangeNothing) {
  AddServer(31);
  ASSERT_TRUE(ClientPairList().Add(32, kKey16, "Other", "othHwId"));
  // Each row breaks one condition of an otherwise valid request: the wrong state, an asked id that
  // is not the selected one, or no pending id at all. The answer itself is good, so the drop can
  // come from nothing but this context.
  struct Case {
    const char* label;
    int state;
    int32_t asked;     // the pair id the request was made for
    int32_t selected;  // the server selected when the answer comes
  } cases[] = {
      {"turned off before the answer", kClientIdle, 31, 31},   {"session already starting", kClientStarting, 31, 31},
      {"asked for another server", kClientRequesting, 32, 31}, {"server no longer selected", kClientRequesting, 31, 0},
      {"no request pending", kClientRequesting, 0, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    hub_->Clear();
    // Emptied first, so that a key stored by a wrongly accepted answer would show up below.
    SetPrefString(keys::session_cli_session_key_base, "");
    SelectServer(c.selected);
    // The second clear drops whatever selecting a server may have posted; the check below must
    // count just the messages caused by the answer.
    hub_->Clear();
    SetClientState(c.state);
    SetPendingConnectPairId(c.asked);
    OnClientCloudResponse("client_connect", ConnectAnswer(0));
    EXPECT_TRUE(hub_->Messages().empty());
    EXPECT_EQ(GetClientState(), c.state);
    EXPECT_EQ(GetPrefString(keys::session_cli_session_key_base), "");
    EXPECT_TRUE(platform_->Calls("session:").empty());
  }
}

TEST_F(ClientTest, AnOffBetweenTheAnswerAndTheStartStartsNothing) {
  AddServer(31);
  SetClientState(kClientIdle);
  // Called directly to stand for a start that runs after the user has switched off. StartVpnClient
  // looks at the state itself, and kClientIdle makes it leave without a status text or a session.
  StartVpnClient();
  EXPECT_EQ(GetClientState(), kClientIdle);
  EXPECT_TRUE(platform_->Calls("session:").empty());
  EXPECT_EQ(Status(), "<none>");
}

TEST_F(ClientTest, EndOfConnectionIsReportedOnceWithItsValues) {
  AddServer(31);
  ShowClientOff("Client turned off.");
  EXPECT_TRUE(platform_->Calls("delayed:").empty()) << "no counted connection, no report";
  // A connection id other than 0 is what marks a connection as counted; with 0, as in the call
  // above, no report goes out.
  SetPrefInt(keys::session_con_id, 777);
  SetPrefInt(keys::session_tun_flags, 7);
  SetPrefInt(keys::session_tunnel_server_id, 3);
  SetPrefInt(keys::session_up_mb, 12);
  SetPrefInt(keys::session_down_mb, 34);
  ShowClientOff("Server connection lost");
  // The first call has already set the connection id back to 0, so this one finds nothing to
  // report and the first reason is the one sent.
  ShowClientOff("Network closed.");  // the second end of the same connection
  const std::vector<std::string> reports = platform_->Calls("delayed:");
  ASSERT_EQ(reports.size(), 1u);
  const QueryMap q = ParseQueryString(reports[0].substr(std::string("delayed:end_connect?").size()));
  EXPECT_EQ(reports[0].rfind("delayed:end_connect?", 0), 0u);
  EXPECT_EQ(GetMapValue(q, "pairId"), "31");
  EXPECT_EQ(GetMapValue(q, "conId"), "777");
  EXPECT_EQ(GetMapValue(q, "tunFlags"), "7");
  EXPECT_EQ(GetMapValue(q, "tunSvrId"), "3");
  EXPECT_EQ(GetMapValue(q, "upMb"), "12");
  EXPECT_EQ(GetMapValue(q, "downMb"), "34");
  // The reason travels in modified Base64, so it has to be decoded before the comparison.
  EXPECT_EQ(DecodeModifiedBase64Text(GetMapValue(q, "msg")), "Server connection lost");
  // All five values go back to 0, so the next connection does not inherit the flags or traffic of
  // this one.
  for (auto key : {keys::session_con_id, keys::session_tun_flags, keys::session_tunnel_server_id, keys::session_up_mb,
                   keys::session_down_mb}) {
    EXPECT_EQ(GetPrefInt(key), 0) << key;
  }
  // The empty reason shows the idle text and reports nothing.
  SetPrefInt(keys::session_con_id, 778);
  // Connection 778 is counted and would give a second report if the reason were not empty, hence
  // the total of 1 below.
  ShowClientOff("");
  EXPECT_EQ(Status(), "Toggle to establish VPN connection");
  EXPECT_EQ(platform_->Calls("delayed:").size(), 1u);
}

TEST_F(ClientTest, RequestsCarryTheirParameters) {
  // No server selected: pairing.
  OnClientButton("cli_btn_on");
  EXPECT_EQ(GetClientState(), kClientRequesting);
  EXPECT_EQ(Status(), "Pairing VPN server...");
  std::vector<std::string> req = platform_->Calls("request:");
  ASSERT_EQ(req.size(), 1u);
  QueryMap q = ParseQueryString(req[0].substr(std::string("request:client_pairing?").size()));
  // The sequence number runs across both kinds of request: this pairing sends 1 and the connect
  // request further down sends 2.
  EXPECT_EQ(GetMapValue(q, "seq"), "1");
  EXPECT_EQ(GetMapValue(q, "cliName"), EncodeModifiedBase64Text("Laptop"));
  EXPECT_EQ(GetMapValue(q, "hwId"), ShortHashId("6a1c2b3d-0000-4000-8000-00000000beef"));
  EXPECT_EQ(platform_->Calls("block:"), std::vector<std::string>{"block:cli_btn_off"});
  // A second press while the request is pending does nothing.
  OnClientButton("cli_btn_on");
  EXPECT_EQ(platform_->Calls("request:").size(), 1u);
  // Switching off brings the state back to idle, which the next press of the on button needs,
  // since a press during a request is ignored.
  OnClientButton("cli_btn_off");
  EXPECT_EQ(Status(), "Client connection cancelled");
  EXPECT_EQ(GetClientState(), kClientIdle);

  // A selected server: connect, with the hash of the plain key even when it
  // is stored protected.
  const std::string sid = "S-1-5-21-42";
  platform_->sid = sid;
  // The key is encrypted with the same id the platform hands out, so the client can recover the
  // plain key and hash it. The expected value is the hash of kKey16, not of the stored text.
  AddServer(31, EncryptWithSecret(kKey16, sid));
  OnClientButton("cli_btn_on");
  EXPECT_EQ(Status(), "Verifying network connection...");
  req = platform_->Calls("request:");
  ASSERT_EQ(req.size(), 2u);
  q = ParseQueryString(req[1].substr(std::string("request:client_connect?").size()));
  EXPECT_EQ(GetMapValue(q, "seq"), "2");
  EXPECT_EQ(GetMapValue(q, "pairId"), "31");
  EXPECT_EQ(GetMapValue(q, "key"), ShortHashId(kKey16));
  EXPECT_EQ(PendingConnectPairId(), 31);

  // A protected key without a passed logon gate.
  OnClientButton("cli_btn_off");
  // Without the id the protected key cannot be recovered. The client refuses on its own side, so
  // the request count stays at 2.
  platform_->sid = "";
  OnClientButton("cli_btn_on");
  EXPECT_EQ(Status(), "Invalid pairing");
  EXPECT_EQ(Boxes().back(), "Authentication required for connection. Bad state.");
  EXPECT_EQ(platform_->Calls("request:").size(), 2u);
}

// With this debug code set, the on button reuses the session values kept in the preferences and
// does not ask the cloud. The first press finds none, reports that and falls back to idle; the
// second finds the key, server address and both ping addresses and starts.
TEST_F(ClientTest, ReuseTokenStartsWithoutARequest) {
  AddServer(31);
  SetPrefString(keys::pref_debug_code, "GLOSK_KRUDY");
  OnClientButton("cli_btn_on");
  EXPECT_EQ(Status(), "Invalid client session data.");
  EXPECT_EQ(GetClientState(), kClientIdle);
  SetPrefString(keys::session_cli_session_key_base, kKey16);
  SetPrefString(keys::session_cli_ice_server_address, "192.0.2.10");
  SetPrefString(keys::session_ping1, "192.0.2.10");
  SetPrefString(keys::session_ping2, "192.0.2.11");
  OnClientButton("cli_btn_on");
  // Counted from the end because the start writes one more status text after this one. The first
  // press has already left a text, so there are at least two.
  EXPECT_EQ(Texts("cli_txt_status").end()[-2], "Starting client reuse session...");
  EXPECT_EQ(GetClientState(), kClientStarting);
  EXPECT_EQ(platform_->Calls("session:").size(), 1u);
  EXPECT_TRUE(platform_->Calls("request:").empty());
}

TEST_F(ClientTest, PairingAnswerHandsOverToThePairing) {
  SetClientState(kClientRequesting);
  // A pairing answer with a key of the wrong length never starts a pairing.
  OnClientCloudResponse("client_pairing", std::string("sessionKey=") + kKey15 + "&iceServerAddr=127.0.0.1");
  EXPECT_EQ(Status(), "Bad connection parameters encoding.");
  EXPECT_FALSE(PairingRunning());
  // Turned off before the answer: nothing runs.
  SetClientState(kClientIdle);
  OnClientCloudResponse("client_pairing",
                        std::string("sessionKey=") + kKey16 + "&iceServerAddr=127.0.0.1&pairCode=123456&pairId=5");
  EXPECT_FALSE(PairingRunning());
  // Still empty after both answers: neither the short key nor the late one was stored.
  EXPECT_EQ(GetPrefString(keys::session_cli_session_key_base), "");
}

}  // namespace
}  // namespace zr::test
