// The main page controller against a recording hub and recording role
// handlers: the debug-code rule, About, the mode buttons and switch, the
// guards (passed-gate ticket, asked prompts, activation), the gate's results
// and the close rules.
#include "shell/main/main_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/crypto/base64.h"
#include "engine/session/session_prefs.h"
#include "engine/store/prefs.h"
#include "shell/frame/tray.h"
#include "shell/main/app_main.h"
#include "shell/page/dispatch.h"
#include "shell/page/page_calls.h"
#include "support/recording_hub.h"
#include "unit/main/main_test_env.h"
#include "unit/store/store_env.h"

namespace zr {
namespace {

// The cases run in order on one stored preference, so a refused input expects whatever the last
// accepted one left. After sixty letters are stored, the 61-letter input and the ones with a space
// or a comma all still expect sixty capital A's. The empty input is accepted and clears the code.
TEST_F(MainControllerTest, DebugCodeIsUpperCasedCheckedAndStored) {
  struct Case {
    std::string input;
    bool stored;
    std::string expect;  // the stored code after the input
  } cases[] = {
      {"glosk_tazop5", true, "GLOSK_TAZOP5"},
      {std::string(60, 'a'), true, std::string(60, 'A')},
      {std::string(61, 'a'), false, std::string(60, 'A')},
      {"GLOSK VEMA", false, std::string(60, 'A')},
      {"GLOSK,VEMA", false, std::string(60, 'A')},
      {"a:b@c", true, "A:B@C"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    // Without this, a message box from an earlier refused case would be counted against this one.
    hub_->Clear();
    OnMainDialogInput("main_dlg_about", c.input);
    EXPECT_EQ(GetPrefString(keys::pref_debug_code), c.expect) << c.input;
    EXPECT_EQ(Boxes().size(), c.stored ? 0u : 1u) << c.input;
    if (!c.stored) {
      EXPECT_EQ(Boxes()[0], "Invalid debug code.");
    }
  }
  // The last case left the code empty, so one is stored again for the lookups. GLOSK_TAZOP5
  // answers for both GLOSK and TAZOP, and the 5 that follows TAZOP comes back as its value.
  OnMainDialogInput("main_dlg_about", "glosk_tazop5");
  EXPECT_TRUE(HasDebugToken(nullptr, "GLOSK"));
  std::string value;
  EXPECT_TRUE(HasDebugToken(nullptr, "TAZOP", &value));
  EXPECT_EQ(value, "5");
}

TEST_F(MainControllerTest, AboutShowsTheCodeAndTheLastPairId) {
  OnMainButton("main_btn_about");
  // With nothing stored, both halves around the separator are empty. The code goes before the bar
  // and the pair id after it, as the second round shows with VEMA|12-ab.
  EXPECT_TRUE(Posted("showInputDlg('main_dlg_about', '|')"));
  SetPrefString(keys::pref_debug_code, "VEMA");
  SetPrefString(keys::pref_last_pairid, "12-ab");
  OnMainButton("main_btn_about");
  EXPECT_TRUE(Posted("showInputDlg('main_dlg_about', 'VEMA|12-ab')"));
  OnMainButton("dlg_about_btn_disclaimer");
  // Posted looks for presence only, so these two checks don't pin the order in which About is
  // hidden and the disclaimer is shown.
  EXPECT_TRUE(Posted("showInputDlg('main_dlg_about', 'hide')"));
  EXPECT_TRUE(Posted("showInputDlg('main_dlg_disclaimer', '')"));
}

TEST_F(MainControllerTest, ModeButtonsKeepTheChoiceAndShowItsFrame) {
  OnMainButton("main_btn_client");
  EXPECT_EQ(GetAppMode(), kModeClient);
  EXPECT_TRUE(Posted("showFrame(1)"));
  // The count rises through the frame-shown handler that SetUp installs: showing the frame calls
  // OnMainPageReady, which reaches the handler of the mode just chosen.
  EXPECT_EQ(client_.page_ready, 1);
  EXPECT_TRUE(Posted(SetTextOf("main_txt_version", "1.8.31")));
  OnMainButton("cli_btn_off");  // the role's own ids go to the role of the mode
  EXPECT_EQ(client_.buttons, std::vector<std::string>{"cli_btn_off"});
  OnMainButton("main_btn_server");
  EXPECT_EQ(GetAppMode(), kModeServer);
  EXPECT_EQ(server_.page_ready, 1);
  OnMainButton("svr_btn_lan");
  EXPECT_EQ(server_.buttons, std::vector<std::string>{"svr_btn_lan"});
}

TEST_F(MainControllerTest, SwitchWaitsForTheRoleAndShowsTheDisclaimerUntilAgreed) {
  OnMainButton("main_btn_server");
  // The role's can_leave handler reports this flag, and a refusal must leave both the mode and the
  // shown frame as they were.
  server_.may_leave = false;
  hub_->Clear();
  OnMainButton("main_btn_switch");
  EXPECT_EQ(GetAppMode(), kModeServer);
  EXPECT_FALSE(Posted("showFrame(0)"));
  server_.may_leave = true;
  OnMainButton("main_btn_switch");
  // The leave handler runs once for the two clicks, so the refused switch never reached it.
  EXPECT_EQ(server_.left, 1);
  EXPECT_EQ(GetAppMode(), kModeChooser);
  EXPECT_TRUE(Posted("showFrame(0)"));
  EXPECT_TRUE(Posted("showInputDlg('main_dlg_disclaimer', '')"));
  OnMainButton("dlg_btn_agree");
  EXPECT_EQ(GetPrefInt(keys::pref_disclaimer_done2), 1);
  // The disclaimer statement posted by the switch is still recorded, and the check below would
  // find it if the record weren't cleared before the chooser is shown again.
  hub_->Clear();
  PageShowFrame(0);
  EXPECT_FALSE(Posted("showInputDlg('main_dlg_disclaimer', '')"));
}

// An empty result means the gate was passed. It forwards the connect button to the role by itself
// and uses up the pass in doing so, so a later click with the same id adds nothing. A failed
// result grants no pass, and the count stays at 1.
TEST_F(MainControllerTest, ConnectAfterAuthenticateNeedsThePassedGate) {
  OnMainButton("main_btn_client");
  OnMainButton("cli_btn_on_after_authenticate");  // as a page could send it
  EXPECT_TRUE(client_.buttons.empty());
  OnAuthenticationResult("connect", "");
  EXPECT_EQ(client_.buttons, std::vector<std::string>{"cli_btn_on_after_authenticate"});
  OnMainButton("cli_btn_on_after_authenticate");  // the ticket was used
  EXPECT_EQ(client_.buttons.size(), 1u);
  OnAuthenticationResult("connect", "failed");
  OnMainButton("cli_btn_on_after_authenticate");
  EXPECT_EQ(client_.buttons.size(), 1u);
}

// A result other than empty puts the page's toggle back to the state before the click: a cancelled
// turnon marks the off button, a failed turnoff marks the on button. Only connect also writes a
// status text.
TEST_F(MainControllerTest, GateResultsMarkTheToggleBackAndSayWhy) {
  struct Case {
    const char* action;
    const char* result;
    std::vector<std::string> statements;
  } cases[] = {
      {"turnon", "cancelled", {"setActiveButton('cli_btn_authenticate_off')"}},
      {"turnoff", "failed", {"setActiveButton('cli_btn_authenticate_on')"}},
      {"connect",
       "cancelled",
       {"setActiveButton('cli_btn_off')", SetTextOf("cli_txt_status", "Authentication cancelled")}},
      {"connect",
       "failed",
       {"setActiveButton('cli_btn_off')", SetTextOf("cli_txt_status", "Authentication failed. Please try again.")}},
  };
  for (const Case& c : cases) {
    hub_->Clear();
    OnAuthenticationResult(c.action, c.result);
    // Comparing the whole list, not just looking for a statement, also fails on extra statements
    // or a different order.
    EXPECT_EQ(hub_->Statements(), c.statements) << c.action << " " << c.result;
  }
  // Only the empty result changes the stored preference, to 1 for turnon and to 0 for turnoff.
  OnAuthenticationResult("turnon", "");
  EXPECT_EQ(GetPrefInt(keys::pref_cli_need_authenticate), 1);
  OnAuthenticationResult("turnoff", "");
  EXPECT_EQ(GetPrefInt(keys::pref_cli_need_authenticate), 0);
}

TEST_F(MainControllerTest, PromptSetsOnlyThePreferenceTheProgramAskedAbout) {
  // No prompt has been shown yet, so the answer names a preference nobody asked about and is
  // ignored.
  OnMainDialogInput("main_dlg_prompt", "feature_auto_lan");
  EXPECT_EQ(GetPrefInt(keys::feature_auto_lan), 0);
  // The first field of the prompt's text is the preference it asks about, and showing the prompt
  // is what makes an answer for that name acceptable.
  PageShowInputDlg("main_dlg_prompt", "svr_dlg_permission_warning|" + EncodeModifiedBase64Text("WARNING") + "|x");
  OnMainDialogInput("main_dlg_prompt", "feature_auto_lan");
  EXPECT_EQ(GetPrefInt(keys::feature_auto_lan), 0);
  // The wrong answer just before did not use up the question, so the right name is still accepted.
  OnMainDialogInput("main_dlg_prompt", "svr_dlg_permission_warning");
  EXPECT_EQ(GetPrefInt("svr_dlg_permission_warning"), 1);
  // Put back to 0 so that a second, unwanted acceptance of the same answer would be visible.
  SetPrefInt("svr_dlg_permission_warning", 0);
  OnMainDialogInput("main_dlg_prompt", "svr_dlg_permission_warning");  // answered once already
  EXPECT_EQ(GetPrefInt("svr_dlg_permission_warning"), 0);
}

TEST_F(MainControllerTest, ActivationStartsTheServerUnlessTheClientRuns) {
  OnMainButton("main_btn_client");
  // While the client role can't be left, the activation must change nothing: the mode stays client
  // and no prelaunch id is kept.
  client_.may_leave = false;  // connecting or connected
  OnMainDialogInput("main_dlg_notification_activate", "act-1");
  EXPECT_EQ(GetAppMode(), kModeClient);
  EXPECT_EQ(GetPrefString(keys::session_prelaunch_id), "");
  client_.may_leave = true;
  OnMainDialogInput("main_dlg_notification_activate", "act-1");
  EXPECT_EQ(GetAppMode(), kModeServer);
  // Activation switches the mode first and then acts as the server's on button, so the id arrives
  // at the server's handlers and not the client's.
  EXPECT_EQ(server_.buttons, std::vector<std::string>{"svr_btn_on"});
  EXPECT_TRUE(Posted("setActiveButton('svr_btn_on')"));
  EXPECT_EQ(GetPrefString(keys::session_prelaunch_id), "");
  OnMainDialogInput("svr_dlg_permission", "all");  // other dialogs go to the role
  EXPECT_EQ(server_.dialogs, std::vector<std::string>{"svr_dlg_permission=all"});
}

// The closing count tells hiding from quitting. With a session running, requests 0 and 1 leave it
// at 0, and request 2 raises it to 1 regardless. Once the session has ended, request 0 quits too
// and makes it 2.
TEST_F(MainControllerTest, ClosingHidesWhileASessionRunsAndQuitsOtherwise) {
  OnMainButton("main_btn_server");
  server_.running = true;
  OnCloseRequest(0);
  EXPECT_EQ(server_.closing, 0);
  EXPECT_TRUE(TrayIconShown());  // hiding always leaves an icon
  OnCloseRequest(1);
  EXPECT_EQ(server_.closing, 0);
  OnCloseRequest(2);  // the installer: always
  EXPECT_EQ(server_.closing, 1);
  server_.running = false;
  OnCloseRequest(0);
  EXPECT_EQ(server_.closing, 2);
  // TearDown doesn't take the tray icon away, so the test that caused it has to.
  TrayRemove();
}

}  // namespace
}  // namespace zr
