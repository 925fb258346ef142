// The server page controller: page fill, settings buttons, and the checks
// on what the page's dialogs send.
#include "engine/crypto/md5.h"
#include "unit/server/server_env.h"

namespace zr::test {
namespace {

using ServerPageTest = ServerShellTest;

TEST_F(ServerPageTest, CustomPermissionListsAreCheckedItemByItem) {
  const std::string hint = " Please enter IP addresses seperated by ';'.";
  // An empty message means the list is accepted; otherwise the exact text is compared, so each
  // refusal is tied to its own reason.
  struct Case {
    const char* list;
    std::string message;
  } cases[] = {
      {"10.0.0.0/8:443;192.168.1.5", ""},
      {"1.2.3.4:65535", ""},
      {"1.2.3.4:8.5", ""},  // the port reads up to the dot
      {"10.0.0.0/33", "Invalid mask number (1 to 32)." + hint},
      {"1.2.3.4/0", "Invalid mask number (1 to 32)." + hint},
      {"1.2.3.4;", "Invalid address string." + hint},
      {"1.2.3.4:0", "Invalid port number." + hint},
      {"1.2.3.4:65536", "Invalid port number." + hint},
      {"1.2.3.4:1:2", "Invalid address string." + hint},
      {"1.2.3.4/24/8", "Invalid address/mask string." + hint},
      {"/24", "Invalid IP address." + hint},
      {"1.2.3", "Invalid IP address." + hint},
      {"", "Please enter whitelisted custom IP addresses seperated by ';'."},
      {"a.b", "Invalid characters in custom IP." + hint},
      {"1.2.3.4');alert(1);//", "Invalid characters in custom IP." + hint},
  };
  // The limits are met from both sides: masks 0 and 33 fail, and so do ports 0 and 65536, while
  // 65535 passes. A trailing ';' leaves an empty item, which is refused. Characters are judged
  // ahead of the address, so "a.b" gets the characters message and not the one for a bad IP.
  for (const Case& c : cases) EXPECT_EQ(CheckCustomPermission(c.list), c.message) << c.list;
}

TEST_F(ServerPageTest, PermissionAnswers) {
  OnServerDialogInput("svr_dlg_permission", "lan");
  EXPECT_EQ(GetPrefString(keys::pref_svr_permission), "lan");
  EXPECT_EQ(LastText("svr_txt_permission"), "Local Only");
  EXPECT_EQ(LastText("svr_txt_permission_details"), "Allow Local Network, no Internet");
  EXPECT_EQ(CurrentPermissionMode(), kPermLan) << "the filter changes at once";
  std::vector<std::string> d = Dialogs();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], "svr_dlg_permission|hide");
  // rfind with position 0 looks only at the start, so this is a prefix test: the prompt dialog,
  // the warning's id, then the encoded title.
  EXPECT_EQ(d[1].rfind("main_dlg_prompt|svr_dlg_permission_warning|" + EncodeModifiedBase64Text("WARNING") + "|", 0),
            0u);
  // The warning's text is the last field, so what follows the last '|' is decoded.
  const std::string warning = DecodeModifiedBase64Text(d[1].substr(d[1].rfind('|') + 1));
  EXPECT_NE(warning.find("use the \"Whitelisted IPs\" option instead,e.g. \"192.168.1.1/16\"."), std::string::npos);

  // The stored answer again only closes the dialog.
  hub_->Clear();
  OnServerDialogInput("svr_dlg_permission", "lan");
  EXPECT_EQ(Dialogs(), (std::vector<std::string>{"svr_dlg_permission|hide"}));

  // A custom list that fails stores nothing and leaves the dialog open.
  hub_->Clear();
  // Port 0 fails the same check as in the list test above, so "lan" must still be stored
  // afterwards.
  OnServerDialogInput("svr_dlg_permission", "custom|1.2.3.4:0");
  EXPECT_EQ(GetPrefString(keys::pref_svr_permission), "lan");
  EXPECT_TRUE(Dialogs().empty());
  EXPECT_EQ(MessageBoxes().size(), 1u);

  // Neither a keyword nor a custom list: refused, never stored.
  hub_->Clear();
  // The answer begins with a valid keyword, so matching by prefix would let it in; the whole text
  // has to match.
  OnServerDialogInput("svr_dlg_permission", "internet');evil('");
  EXPECT_EQ(GetPrefString(keys::pref_svr_permission), "lan");
  EXPECT_EQ(MessageBoxes(), (std::vector<std::string>{"Invalid permission setting."}));

  hub_->Clear();
  OnServerDialogInput("svr_dlg_permission", "custom|10.0.0.0/8:443;192.168.1.5");
  // The setting is stored with its "custom|" head, while the details line shows only the list
  // behind it.
  EXPECT_EQ(GetPrefString(keys::pref_svr_permission), "custom|10.0.0.0/8:443;192.168.1.5");
  EXPECT_EQ(LastText("svr_txt_permission_details"), "Allow IPs 10.0.0.0/8:443;192.168.1.5");
  EXPECT_EQ(Dialogs(), (std::vector<std::string>{"svr_dlg_permission|hide"})) << "no warning for a whitelist";

  // The permission dialog opens with the stored text ("internet" for none).
  hub_->Clear();
  SetPrefString(keys::pref_svr_permission, "");
  OnServerButton("svr_txt_permission");
  EXPECT_EQ(Dialogs(), (std::vector<std::string>{"svr_dlg_permission|internet"}));
}

TEST_F(ServerPageTest, PasswordAnswers) {
  auto b64 = [](const std::string& t) { return EncodeModifiedBase64Text(t); };
  // The answer arrives encoded, but the limits of 4 to 32 apply to the decoded password: "abc" is
  // too short, 33 letters are too long, and 4 and 32 just pass.
  struct Case {
    std::string answer;
    bool stored;
  } cases[] = {
      {b64("abc"), false},
      {b64("abcd"), true},
      {b64(std::string(32, 'p')), true},
      {b64(std::string(33, 'p')), false},
      {"not*base64!", false},
      {"YWJjZGVm", true},
      {"YWJjZGVm====", false},  // decodes, but not to itself
  };
  for (const Case& c : cases) {
    // Cleared before each case, so a refused answer cannot look stored because of the case before
    // it.
    SetPrefString(keys::pref_svr_password, "");
    hub_->Clear();
    OnServerDialogInput("svr_dlg_password", c.answer);
    // The preference keeps the encoded text just as it was sent, not the decoded password.
    EXPECT_EQ(GetPrefString(keys::pref_svr_password), c.stored ? c.answer : "") << c.answer;
    // A stored answer sends one dialog message and no box; a refused one sends a box and no dialog
    // message, so the user can try again.
    EXPECT_EQ(Dialogs().size(), c.stored ? 1u : 0u) << c.answer;
    EXPECT_EQ(MessageBoxes().size(), c.stored ? 0u : 1u) << c.answer;
    if (c.stored) {
      // The page is given the fixed mask, so it learns that a password is set but not what it is.
      EXPECT_EQ(LastText("svr_txt_password"), kServerPasswordMask);
    }
  }
  SetPrefString(keys::pref_svr_password, "YWJjZGVm");
  hub_->Clear();
  // "cancelled" is a keyword and not a password: the stored value stays and nothing at all is sent
  // to the page.
  OnServerDialogInput("svr_dlg_password", "cancelled");
  EXPECT_EQ(GetPrefString(keys::pref_svr_password), "YWJjZGVm");
  EXPECT_TRUE(hub_->Messages().empty());
  OnServerDialogInput("svr_dlg_password", "");
  EXPECT_EQ(GetPrefString(keys::pref_svr_password), "");
  EXPECT_EQ(LastText("svr_txt_password"), "(No Password)");
  // The dialog opens empty; the stored password never reaches the page.
  SetPrefString(keys::pref_svr_password, "YWJjZGVm");
  hub_->Clear();
  OnServerButton("svr_txt_password");
  EXPECT_EQ(Dialogs(), (std::vector<std::string>{"svr_dlg_password|"}));
  OnServerPageReady();
  // Goes through every statement sent since the clear, from the dialog opening and from the whole
  // page fill.
  for (const std::string& s : hub_->Statements()) EXPECT_EQ(s.find("YWJjZGVm"), std::string::npos) << s;
}

TEST_F(ServerPageTest, PairedClientsDialog) {
  AddClient(41, "Office PC", "HwOffic");
  AddClient(42, "Laptop", "HwLapto");
  OnServerButton("svr_txt_paired_clients");
  ASSERT_EQ(Dialogs().size(), 1u);
  EXPECT_EQ(Dialogs()[0], "svr_dlg_paired_clients|" + ServerPairList().ToUiText());

  // None of these names a client on the list: no number, an unknown id, a letter for the id, and a
  // word that is no command. Each is ignored without a message.
  for (const char* nothing : {"delete", "delete99", "deleteX", "other"}) {
    hub_->Clear();
    OnServerDialogInput("svr_dlg_paired_clients", nothing);
    EXPECT_TRUE(hub_->Messages().empty()) << nothing;
    EXPECT_EQ(ServerPairList().size(), 2u);
  }
  hub_->Clear();
  OnServerDialogInput("svr_dlg_paired_clients", "delete41");
  EXPECT_EQ(ServerPairList().size(), 1u);
  EXPECT_EQ(ServerPairList().Find(41), nullptr);
  EXPECT_EQ(LastText("svr_txt_paired_clients"), "1 Device");
  // The box names the client, so the name has to be read before the entry is removed from the
  // list.
  EXPECT_EQ(MessageBoxes(), (std::vector<std::string>{"Client device 'Office PC' has been removed from pairing."}));
  hub_->Clear();
  OnServerDialogInput("svr_dlg_paired_clients", "cancelled");
  // The hub was cleared, so the count must have been sent anew: closing the dialog refreshes it
  // even when nothing was deleted.
  EXPECT_EQ(LastText("svr_txt_paired_clients"), "1 Device");
}

TEST_F(ServerPageTest, ConfirmClientIsTakenOnlyAsTheAnswerToOurQuestion) {
  AddClient(42, "Laptop", "HwOld01");
  // Not asked: a page that sends the answer by itself changes nothing.
  OnServerDialogInput("svr_dlg_confirm_hwid", "42|HwEvil1");
  EXPECT_EQ(ServerPairList().Find(42)->hw_id, "HwOld01");

  // Puts the question to the page and remembers it; only an answer with this same text is accepted
  // later.
  ExpectConfirmClient("42|HwNew01");
  // One question asked (other messages, such as a log line, may come too).
  std::vector<AppMessage> m;
  for (const AppMessage& a : hub_->Messages()) {
    if (a.id == kConfirmDialogMessage) m.push_back(a);
  }
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].confirm.dialog_id, "svr_dlg_confirm_hwid");
  EXPECT_EQ(m[0].confirm.value, "42|HwNew01");
  // A wrong answer does not use the question up: the right one on a later line is still taken.
  OnServerDialogInput("svr_dlg_confirm_hwid", "42|HwEvil1");  // not the client it asked about
  EXPECT_EQ(ServerPairList().Find(42)->hw_id, "HwOld01");
  OnServerDialogInput("svr_dlg_confirm_hwid", "42|HwNew01");
  EXPECT_EQ(ServerPairList().Find(42)->hw_id, "HwNew01");
  EXPECT_EQ(MessageBoxes(), (std::vector<std::string>{"Client device 'Laptop' is now updated. Please connect again."}));
  // Saved, and answered once only.
  ASSERT_TRUE(ServerPairList().Load(keys::pref_svr_paired_clients));
  EXPECT_EQ(ServerPairList().Find(42)->hw_id, "HwNew01");
  // Puts the old id back in memory only. If the same answer were accepted a second time, the new
  // id would show again.
  ServerPairList().Find(42)->hw_id = "HwOld01";
  OnServerDialogInput("svr_dlg_confirm_hwid", "42|HwNew01");
  EXPECT_EQ(ServerPairList().Find(42)->hw_id, "HwOld01");

  ExpectConfirmClient("99|HwNew01");  // a client no longer on the list
  OnServerDialogInput("svr_dlg_confirm_hwid", "99|HwNew01");
  // The question matches its answer here, but client 99 is not on the list, and accepting must not
  // add it.
  EXPECT_EQ(ServerPairList().size(), 1u);
}

TEST_F(ServerPageTest, PageReadyAndSettingButtons) {
  AddClient(7, "Laptop", "HwLapto");
  // The stored setting alone makes the page fill open the log; no button is pressed for it.
  SetPrefInt(keys::pref_svr_log_on, 1);
  OnServerPageReady();
  EXPECT_EQ(LastText("svr_txt_password"), "(No Password)");
  EXPECT_EQ(LastText("svr_txt_permission"), "Internet Only");
  EXPECT_EQ(LastText("svr_txt_paired_clients"), "1 Device");
  EXPECT_EQ(LastText("svr_txt_log_counter"), "0 lines");
  EXPECT_TRUE(ServerLogIsOpen());
  EXPECT_EQ(GetPrefInt(keys::pref_svr_keep_active), 1);

  // The user's keep-active choice survives the frame being shown again.
  OnServerButton("svr_btn_keep_alive_off");
  OnServerPageReady();
  EXPECT_EQ(GetPrefInt(keys::pref_svr_keep_active), 0);
  // back() is the button made active last, and a page fill ends with the log's.
  EXPECT_EQ(ActiveButtons().back(), "svr_btn_log_on");

  OnServerButton("svr_btn_lan");
  EXPECT_EQ(GetPrefInt(keys::pref_svr_lan_or_wan), 1);
  OnServerButton("svr_btn_wan");
  EXPECT_EQ(GetPrefInt(keys::pref_svr_lan_or_wan), 0);

  hub_->Clear();
  OnServerButton("svr_btn_log_off");
  EXPECT_EQ(LastText("svr_txt_log_counter"), "0 lines");
  EXPECT_EQ(GetPrefInt(keys::pref_svr_log_on), 0);
  EXPECT_FALSE(ServerLogIsOpen());
  OnServerButton("svr_btn_log_off");  // already off: the same
  EXPECT_EQ(LastText("svr_txt_log_counter"), "0 lines");
  // The log was switched off above, so export is refused with a box and opens nothing.
  OnServerButton("svr_btn_export_log");
  EXPECT_EQ(MessageBoxes(),
            (std::vector<std::string>{"Please turn on logging first. Log file is empty when logging is turned off."}));

  std::string opened;
  // The opener only records the path, so no outside program is started. Returning true reports
  // that the file was opened.
  SetServerLogOpener([&](const std::string& path) {
    opened = path;
    return true;
  });
  OnServerButton("svr_btn_log_on");
  EXPECT_EQ(GetPrefInt(keys::pref_svr_log_on), 1);
  EXPECT_TRUE(ServerLogIsOpen());
  OnServerButton("svr_btn_export_log");
  EXPECT_EQ(opened, ServerLogPath());
  // The lambda holds a reference to the local string and must be taken out before the test
  // returns. The checks in between are EXPECTs, which do not leave the function early.
  SetServerLogOpener(nullptr);

  hub_->Clear();
  // Button ids are matched with their case. An unknown button is reported in a box, while an
  // unknown dialog below is ignored in silence.
  OnServerButton("SVR_BTN_ON");
  EXPECT_EQ(MessageBoxes(), (std::vector<std::string>{"Invalid button id: SVR_BTN_ON"}));
  hub_->Clear();
  OnServerDialogInput("svr_dlg_unknown", "x");
  EXPECT_TRUE(hub_->Messages().empty());
}

}  // namespace
}  // namespace zr::test
