// HandlePageMessage: keys in any case, methods compared exactly, values
// passed on as they stand, and the dialog id the page may not send.
#include "shell/page/page_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/store/prefs.h"
#include "shell/page/dispatch.h"
#include "support/recording_hub.h"
#include "unit/store/store_env.h"

namespace zr {
namespace {

// Replaces the real main handlers with ones that write each call as a line of text into calls_, so
// a test can compare what a page message caused. Statements and message boxes are read from the
// recording hub instead.
class PageMessageTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    MainHandlers h;
    h.button = [this](std::string_view id) { calls_.push_back("button " + std::string(id)); };
    h.dialog_input = [this](std::string_view id, std::string_view input) {
      calls_.push_back("dialog " + std::string(id) + " " + std::string(input));
    };
    SetMainHandlers(std::move(h));
  }
  // The handlers are shared by the whole program and capture this fixture, so empty ones must be
  // set before the fixture is destroyed. Teardown runs in the reverse order of SetUp.
  void TearDown() override {
    SetMainHandlers(MainHandlers{});
    StoreTest::TearDown();
  }
  // Texts of the message boxes posted so far, oldest first; other kinds of message are passed
  // over.
  std::vector<std::string> Boxes() {
    std::vector<std::string> out;
    for (const AppMessage& m : hub_->Messages()) {
      if (m.id == kShowMessageBoxMessage) out.push_back(m.text);
    }
    return out;
  }

  test::ScopedRecordingHub hub_;
  std::vector<std::string> calls_;
};

// A value runs from the first equals sign to the next ampersand, so input=a=b gives a=b. A missing
// input still reaches the handler as empty text, which leaves the trailing space in the expected
// line, but a missing method calls nothing.
TEST_F(PageMessageTest, MessagesReachTheirHandlers) {
  struct Case {
    const char* text;
    const char* call;  // "" for none
  } cases[] = {
      {"method=onButton&btnId=main_btn_about", "button main_btn_about"},
      {"METHOD=onButton&BTNID=cli_btn_on", "button cli_btn_on"},
      {"method=onbutton&btnId=cli_btn_on", ""},
      {"method=onDlgInput&dlgId=cli_dlg_pass&input=a=b", "dialog cli_dlg_pass a=b"},
      {"method=onDlgInput&dlgId=main_dlg_about", "dialog main_dlg_about "},
      {"method=onDlgInput&dlgId=svr_dlg_confirm_hwid&input=x", ""},
      {"btnId=main_btn_about", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    calls_.clear();
    HandlePageMessage(c.text);
    // An empty expectation is a check of its own: no handler at all may have been called.
    if (*c.call) {
      EXPECT_EQ(calls_, std::vector<std::string>{c.call}) << c.text;
    } else {
      EXPECT_TRUE(calls_.empty()) << c.text;
    }
  }
}

// Four messages give three boxes: an unknown msgId is dropped silently, while onAlert shows its
// own text unchanged.
TEST_F(PageMessageTest, AlertsAreMessageBoxes) {
  HandlePageMessage("method=onAlertById&msgId=client_disconnect");
  HandlePageMessage("method=onAlertById&msgId=server_turnoff");
  HandlePageMessage("method=onAlertById&msgId=nothing_known");
  HandlePageMessage("method=onAlert&msg=Hello there");
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Please disconnect VPN client first.",
                                               "Please turn off VPN server first.", "Hello there"}));
}

// A stored value that names no frame, such as 7, falls back to frame 0.
TEST_F(PageMessageTest, DocumentReadyShowsTheSavedFrame) {
  const struct {
    int stored;
    const char* statement;
  } cases[] = {{0, "showFrame(0)"}, {1, "showFrame(1)"}, {2, "showFrame(2)"}, {7, "showFrame(0)"}};
  for (const auto& c : cases) {
    // Without this, the statements of earlier cases would still be in the list compared below.
    hub_->Clear();
    SetPrefInt(keys::pref_mode_client_or_server, c.stored);
    HandlePageMessage("method=onDocumentReady");
    EXPECT_EQ(hub_->Statements(), std::vector<std::string>{c.statement});
  }
}

}  // namespace
}  // namespace zr
