// The client page controller: buttons and dialogs by id, the page-ready
// step, connected and disconnected states, the paired-server list.
#include <gtest/gtest.h>

#include "engine/core/text.h"
#include "engine/crypto/keyed.h"
#include "engine/crypto/md5.h"
#include "shell/client/client_connect.h"
#include "shell/page/dispatch.h"
#include "unit/client/client_env.h"

namespace zr::test {
namespace {

// The bytes 0 to 15 in the page's base64 form, where "_" takes the place of the "=" padding: 16
// bytes give 24 characters.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw__";

std::string B64(const std::string& text) { return EncodeModifiedBase64Text(text); }

// An answer starts a session only in the requesting state, with a server selected and a password
// that decodes to 4 to 32 characters. The rows sit on both sides of each limit; in the other two
// states even a good password is ignored without a text.
TEST_F(ClientTest, PasswordDialogByLengthAndState) {
  struct Case {
    const char* label;
    std::string input;
    int state;
    const char* status;  // "" when nothing is shown
    bool starts;
  } cases[] = {
      {"3 characters", B64("abc"), kClientRequesting, "Invalid password length. Should be between 4 and 32 characters.",
       false},
      {"33 characters", B64(std::string(33, 'x')), kClientRequesting,
       "Invalid password length. Should be between 4 and 32 characters.", false},
      {"not the page's form", "p@ss word", kClientRequesting,
       "Invalid password length. Should be between 4 and 32 characters.", false},
      {"standard base64, not the page's form", "YWJjZA==", kClientRequesting,
       "Invalid password length. Should be between 4 and 32 characters.", false},
      {"4 characters", B64("abcd"), kClientRequesting, "Starting VPN...", true},
      {"32 characters", B64(std::string(32, 'y')), kClientRequesting, "Starting VPN...", true},
      {"cancelled", "cancelled", kClientRequesting, "Password cancelled", false},
      {"turned off meanwhile", B64("abcd"), kClientIdle, "", false},
      {"session already starting", B64("abcd"), kClientStarting, "", false},
  };
  // A selected server is needed for every row, since without one the answer would be dropped
  // before its length mattered, as the end of the test shows.
  AddServer(31);
  // The row "YWJjZA==" is "abcd" in standard base64, a length that would pass, so only its "="
  // padding can be the reason for the refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    hub_->Clear();
    // The hub is cleared for each row but the platform's calls pile up, so the row compares
    // against the count taken before its own answer.
    const size_t sessions = platform_->Calls("session:").size();
    SetClientState(c.state);
    OnClientDialogInput("cli_dlg_pass", c.input);
    EXPECT_EQ(Status(), *c.status ? c.status : "<none>");
    EXPECT_EQ(platform_->Calls("session:").size(), sessions + (c.starts ? 1 : 0));
    if (c.starts) {
      EXPECT_TRUE(Posted("showInputDlg('cli_dlg_pass', 'hide')"));
      // The session proves the page's form, the one the server keeps.
      const std::string last = platform_->Calls("session:").back();
      // The password is the middle field of "session:key|password|device"; finding the input
      // between two bars shows it was passed on still encoded.
      EXPECT_NE(last.find("|" + c.input + "|"), std::string::npos);
    }
  }
  // Without a selected server the dialog's answer does nothing.
  SelectServer(0);
  hub_->Clear();
  // This state and this password started a session in the table above, so only the missing server
  // explains the silence.
  SetClientState(kClientRequesting);
  OnClientDialogInput("cli_dlg_pass", B64("abcd"));
  EXPECT_TRUE(hub_->Messages().empty());
}

TEST_F(ClientTest, ButtonsById) {
  OnClientButton("cli_txt_ping");
  EXPECT_TRUE(Posted("showInputDlg('cli_dlg_ping', '')"));
  OnClientButton("cli_txt_discover");
  EXPECT_TRUE(Posted("showInputDlg('cli_dlg_discover', '')"));
  OnClientButton("cli_txt_clock");
  EXPECT_TRUE(platform_->Calls("speed:").empty());
  // The clock starts a speed test only while a session runs; the same click before this line left
  // no "speed:" call.
  platform_->session_running = true;
  OnClientButton("cli_txt_clock");
  EXPECT_EQ(platform_->Calls("speed:"), std::vector<std::string>{"speed:128"});
  OnClientButton("cli_btn_nonsense");
  // An unknown button id is reported in a message box, whereas an unknown dialog id is dropped
  // silently (see PingAndPairingDialogAnswers).
  EXPECT_EQ(Boxes().back(), "Invalid button id: cli_btn_nonsense");
  // Off while idle still shows the client-off state.
  hub_->Clear();
  OnClientButton("cli_btn_off");
  EXPECT_EQ(Status(), "Client turned off.");
  // No server is paired in this test, hence this caption; with one selected,
  // ConnectedAndDisconnected expects "Connect VPN" after the same button.
  EXPECT_EQ(LastText("cli_txt_activate"), "Connect New Server");
  EXPECT_TRUE(Posted("setActiveButton('cli_btn_off')"));
  EXPECT_TRUE(Posted("showConnectPanel(true, false)"));
  EXPECT_EQ(platform_->Calls("block:").back(), "block:cli_btn_on");
}

TEST_F(ClientTest, DiscoveryWhileConnectedByPermission) {
  // With the adapter running, the tunnel flags and the permission decide whether discovery may
  // open. ButtonsById leaves it off and gets the dialog without setting either.
  platform_->adapter_running = true;
  struct Case {
    int tun_flags, permission;
    const char* box;  // "" opens the dialog
  } cases[] = {
      {99, 5, "Client and server device share same subnet. Disconnect Zorvane to run Discovery."},
      {0, 1,
       "Server does not allow discovery. Please change server permission to allow 'All Network' or 'Local Network "
       "with Discovery'."},
      {0, 3, ""},
      {7, 5, ""},
  };
  // Flags of 99 refuse discovery even with permission 5, which is accepted with flags of 7. With
  // flags of 0 the permission decides: 1 is refused, 3 is accepted.
  for (const auto& c : cases) {
    hub_->Clear();
    SetPrefInt(keys::session_tun_flags, c.tun_flags);
    SetPrefInt(keys::session_offer_permission, c.permission);
    OnClientButton("cli_txt_discover");
    if (*c.box) {
      // The assertion ends the test on a wrong count, so the next line never indexes an empty
      // vector.
      ASSERT_EQ(Boxes().size(), 1u);
      EXPECT_EQ(Boxes()[0], c.box);
    } else {
      EXPECT_TRUE(Posted("showInputDlg('cli_dlg_discover', '')"));
    }
  }
  // An empty answer starts the search of the local network, while an address opens the share on
  // that host. One of each is sent, so each kind of call must appear exactly once.
  OnClientDialogInput("cli_dlg_discover", "");
  OnClientDialogInput("cli_dlg_discover", "192.168.1.20");
  EXPECT_EQ(platform_->Calls("discovery").size(), 1u);
  EXPECT_EQ(platform_->Calls("share:"), std::vector<std::string>{"share:192.168.1.20"});
}

TEST_F(ClientTest, LogonGateButtons) {
  std::vector<std::string> gate;
  // The gate captures a local vector by reference, so it has to be removed at the end of the test,
  // before that vector is destroyed.
  SetLogonGate([&](std::string_view a) { gate.emplace_back(a); });
  OnClientButton("cli_btn_authenticate_off");  // already off: nothing
  OnClientButton("cli_btn_authenticate_on");
  // The recording gate changes no setting, so the test sets the preference itself to play the part
  // of a successful "turnon".
  SetPrefInt(keys::pref_cli_need_authenticate, 1);
  OnClientButton("cli_btn_authenticate_on");  // already on: nothing
  OnClientButton("cli_btn_authenticate_off");
  OnClientButton("cli_btn_on");
  // Five clicks give three gate calls: the two that ask for the setting already in force are
  // dropped.
  EXPECT_EQ(gate, (std::vector<std::string>{"turnon", "turnoff", "connect"}));
  EXPECT_EQ(Status(), "Authenticating user...");
  // Asking the gate does not start a connection: the state stays idle until the success button
  // arrives.
  EXPECT_EQ(GetClientState(), kClientIdle);
  // The gate's success comes back as its own button.
  OnClientButton("cli_btn_on_after_authenticate");
  EXPECT_EQ(GetClientState(), kClientRequesting);
  SetLogonGate(nullptr);
}

TEST_F(ClientTest, ServerAddressDialogAndText) {
  OnClientDialogInput("cli_dlg_server_ip", "  10.0.0.7 ");
  // The blanks around the address are trimmed before it is stored.
  EXPECT_EQ(GetPrefString(keys::pref_cli_server_ip), "10.0.0.7");
  EXPECT_EQ(LastText("cli_txt_server_ip"), "(auto detect)");  // Internet mode
  SetPrefInt(keys::pref_cli_lan_or_wan, 1);
  ShowServerAddress();
  EXPECT_EQ(LastText("cli_txt_server_ip"), "10.0.0.7");
  // 256 does not fit in one part of an IPv4 address, so the answer is refused with a box.
  OnClientDialogInput("cli_dlg_server_ip", "10.0.0.256");
  EXPECT_EQ(Boxes().back(), "Invalid Server IP. Please enter correct IP address.");
  SetPrefString(keys::pref_cli_server_ip, "");
  ShowServerAddress();
  // In this mode an empty address asks the user for one; once feature_auto_lan is set, the same
  // empty address reads "(auto detect)".
  EXPECT_EQ(LastText("cli_txt_server_ip"), "(please enter)");
  SetPrefInt(keys::feature_auto_lan, 1);
  ShowServerAddress();
  EXPECT_EQ(LastText("cli_txt_server_ip"), "(auto detect)");
  SetPrefString(keys::session_detected_server_ip, "10.0.0.9");
  // With the tunnel up, the address found by the session is shown in place of the setting. The
  // final address, once set below, wins over the detected one.
  SetClientState(kClientTunnelUp);
  ShowServerAddress();
  EXPECT_EQ(LastText("cli_txt_server_ip"), "10.0.0.9");
  SetPrefString(keys::session_final_server_ip, "198.51.100.2");
  ShowServerAddress();
  EXPECT_EQ(LastText("cli_txt_server_ip"), "198.51.100.2");
}

TEST_F(ClientTest, PairedServerListSelectAndDelete) {
  AddServer(31, kKey16, "Desk");
  // Added straight to the list and not through AddServer(), so server 31 stays selected and
  // choosing 32 is a real change.
  ASSERT_TRUE(ClientPairList().Add(32, "AQECAwQFBgcICQoLDA0ODw__", "Office", "offHwId"));
  OnClientButton("cli_txt_selected_server");
  EXPECT_TRUE(Posted("showInputDlg('cli_dlg_paired_servers', '" + ClientPairList().ToUiText() + "')"));
  hub_->Clear();
  OnClientDialogInput("cli_dlg_paired_servers", "select31");  // already selected: nothing
  // Choosing the current server again posts nothing at all, not even the same name.
  EXPECT_TRUE(hub_->Messages().empty());
  OnClientDialogInput("cli_dlg_paired_servers", "select32");
  EXPECT_EQ(LastText("cli_txt_selected_server"), "Office");
  EXPECT_EQ(GetPrefInt(keys::pref_cli_selected_pair_id), 32);
  EXPECT_EQ(GetPrefString(keys::pref_cli_selected_server_name), "Office");
  OnClientDialogInput("cli_dlg_paired_servers", "delete99");  // not in the list: nothing
  EXPECT_TRUE(platform_->Calls("request:").empty());
  OnClientDialogInput("cli_dlg_paired_servers", "delete32");
  // Server 32 was the selected one, so deleting it also clears the selection; the page falls back
  // to the new-server text although 31 is still in the list.
  EXPECT_EQ(LastText("cli_txt_selected_server"), "(New Server)");
  EXPECT_EQ(Boxes().back(), "Server device 'Office' has been removed from pairing.");
  std::vector<std::string> req = platform_->Calls("request:");
  ASSERT_EQ(req.size(), 1u);
  // Cutting off "request:remove_pairing?" leaves the bare query string for the parser.
  QueryMap q = ParseQueryString(req[0].substr(std::string("request:remove_pairing?").size()));
  EXPECT_EQ(GetMapValue(q, "pairId"), "32");
  // The request names the pairing by a short hash of the key, not by the key itself.
  EXPECT_EQ(GetMapValue(q, "key"), ShortHashId("AQECAwQFBgcICQoLDA0ODw__"));
  EXPECT_FALSE(ClientPairList().FindCopy(32).has_value());
  // A protected key is hashed in its plain form; without the gate's SID it is
  // removed here only.
  const std::string sid = "S-1-5-21-7";
  // Both entries hold kKey16 encrypted under the SID, so their stored text differs from the plain
  // key whose hash the request must carry.
  ASSERT_TRUE(ClientPairList().Add(33, EncryptWithSecret(kKey16, sid), "Lab", "labHwId"));
  ASSERT_TRUE(ClientPairList().Add(34, EncryptWithSecret(kKey16, sid), "Attic", "attHwId"));
  platform_->sid = sid;
  OnClientDialogInput("cli_dlg_paired_servers", "delete33");
  req = platform_->Calls("request:");
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(GetMapValue(ParseQueryString(req[1].substr(std::string("request:remove_pairing?").size())), "key"),
            ShortHashId(kKey16));
  // Without the SID the key cannot be turned back into its plain form, so no request goes out: the
  // count stays at 2 while the entry still leaves the list.
  platform_->sid = "";
  OnClientDialogInput("cli_dlg_paired_servers", "delete34");
  EXPECT_EQ(platform_->Calls("request:").size(), 2u);
  EXPECT_FALSE(ClientPairList().FindCopy(34).has_value());
}

TEST_F(ClientTest, PageReadyIdleAndConnected) {
  AddServer(31, kKey16, "Desk");
  // The stored error is shown once: the page-ready step moves it to the status line and empties
  // the preference, so a later reload does not repeat it.
  SetPrefString(keys::session_connect_err, "Server connection lost");
  SetClientState(kClientRequesting);  // a request pending: the reload makes it stale
  OnClientPageReady();
  EXPECT_EQ(GetClientState(), kClientIdle);
  EXPECT_TRUE(Posted("setActiveButton('cli_btn_authenticate_off')"));
  EXPECT_EQ(LastText("cli_txt_selected_server"), "Desk");
  EXPECT_EQ(LastText("cli_txt_device_name"), "Laptop");
  EXPECT_EQ(Status(), "Server connection lost");
  EXPECT_EQ(GetPrefString(keys::session_connect_err), "");
  // With the adapter link running the page comes back connected.
  hub_->Clear();
  // A running adapter outweighs the idle state left by the first call, so the page is rebuilt as
  // connected.
  platform_->adapter_running = true;
  SetPrefInt(keys::session_tun_flags, 7);
  SetPrefInt(keys::session_tunnel_server_id, 3);
  OnClientPageReady();
  EXPECT_EQ(GetClientState(), kClientConnected);
  EXPECT_EQ(LastText("cli_txt_activate"), "VPN Connected!");
  EXPECT_TRUE(Posted("setActiveButton('cli_btn_on')"));
  // The flags 7, padded to two digits, and the server id 3 give "relayed-nat07-3".
  EXPECT_EQ(Status(), "Tunnel: aes-256-gcm, relayed-nat07-3");
  EXPECT_TRUE(Posted("showConnectPanel(true, true)"));
}

TEST_F(ClientTest, ConnectedAndDisconnected) {
  AddServer(31, kKey16, "Desk", "oldHwId");
  SetClientState(kClientTunnelUp);
  SetPrefString(keys::session_hardware_id, "");
  // The first argument is the failure text, and an empty one means success. The last call of this
  // test passes a reason and ends up disconnected.
  OnClientVpnConnectResult("", true);
  EXPECT_EQ(GetClientState(), kClientConnected);
  EXPECT_EQ(LastText("cli_txt_activate"), "VPN Connected!");
  EXPECT_EQ(platform_->Calls("timer:"), std::vector<std::string>{"timer:SessionTimer"});
  EXPECT_EQ(ClientPairList().FindCopy(31)->hw_id, "oldHwId") << "an empty id never replaces a stored one";
  // The state goes back to tunnel-up so that OnClientConnected(), called directly, treats this as
  // a new connection.
  SetClientState(kClientTunnelUp);
  SetPrefString(keys::session_hardware_id, "newHwId");
  EXPECT_TRUE(OnClientConnected());
  EXPECT_EQ(ClientPairList().FindCopy(31)->hw_id, "newHwId");
  // The hardware id is used up once it is copied to the pair entry, so it cannot be applied to
  // another server later.
  EXPECT_EQ(GetPrefString(keys::session_hardware_id), "");
  // The first packet after the user's off shows nothing.
  SetClientState(kClientIdle);
  hub_->Clear();
  // In the idle state the call returns false and changes nothing, so a late packet cannot bring
  // back a connection the user has ended.
  EXPECT_FALSE(OnClientConnected());
  EXPECT_TRUE(hub_->Messages().empty());

  // Disconnect while connected: adapter and session stopped once.
  SetClientState(kClientConnected);
  platform_->adapter_running = true;
  platform_->session_running = true;
  OnClientButton("cli_btn_off");
  // This is the last text but one: the click sets the progress text first and the final text after
  // the stops.
  EXPECT_EQ(Texts("cli_txt_status").end()[-2], "Turning off VPN connection...");
  EXPECT_EQ(Status(), "Client turned off.");
  EXPECT_EQ(GetClientState(), kClientIdle);
  EXPECT_EQ(platform_->Calls("stop_adapter").size(), 1u);
  EXPECT_EQ(platform_->Calls("stop_session").size(), 1u);
  EXPECT_EQ(LastText("cli_txt_activate"), "Connect VPN");
  // A second end (the session's own) stops nothing more.
  platform_->adapter_running = true;
  OnClientDisconnected("Network closed.");
  EXPECT_EQ(platform_->Calls("stop_adapter").size(), 1u);
  EXPECT_EQ(Status(), "Network closed.");
  // The adapter link's failure ends the client with its reason.
  SetClientState(kClientTunnelUp);
  OnClientVpnConnectResult("Zorvane Network Adapter not found on Windows", true);
  EXPECT_EQ(Status(), "Zorvane Network Adapter not found on Windows");
  EXPECT_EQ(GetClientState(), kClientIdle);
}

TEST_F(ClientTest, PingAndPairingDialogAnswers) {
  OnClientDialogInput("cli_dlg_ping", " example.test ");
  // The host is passed on with its blanks; the ping tool trims it later, as the first transcript
  // of PingTest shows.
  EXPECT_EQ(platform_->Calls("ping:"), std::vector<std::string>{"ping: example.test "});
  OnClientDialogInput("cli_dlg_pairing", B64("secret1"));
  // The pairing password is kept in the page's encoded form, the same form a session is started
  // with.
  EXPECT_EQ(GetConnectionPassword(), B64("secret1"));
  OnClientDialogInput("cli_dlg_pairing", "cancelled");  // no pairing runs: only the password goes
  EXPECT_EQ(GetConnectionPassword(), "");
  // Without a running pairing there is nothing to report, so cancelling clears the password and
  // leaves the status alone.
  EXPECT_EQ(Status(), "<none>");
  OnClientDialogInput("cli_dlg_unknown", "x");
  EXPECT_TRUE(hub_->Messages().empty());
}

}  // namespace
}  // namespace zr::test
