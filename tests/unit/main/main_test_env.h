// The main controller's test fixture: a private store, a recording hub and
// recording role handlers for both modes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/crypto/base64.h"
#include "engine/store/prefs.h"
#include "shell/main/main_controller.h"
#include "shell/page/dispatch.h"
#include "support/recording_hub.h"
#include "unit/store/store_env.h"

namespace zr {

// What one role's handlers saw, and what they answer. The handlers append to the lists and raise
// the counters, while may_leave and running are set by a test and read back by the controller. The
// defaults describe an idle role that can be left.
struct RoleRecord {
  std::vector<std::string> buttons;
  std::vector<std::string> dialogs;
  int page_ready = 0;
  int closing = 0;
  int left = 0;
  bool may_leave = true;
  bool running = false;
};

class MainControllerTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Install(kModeClient, &client_);
    Install(kModeServer, &server_);
    InstallMainController();
    // Connects a shown frame to the controller's page-ready step, without which no role would get
    // its page_ready call.
    SetFrameShownHandler([] { OnMainPageReady(); });
  }
  // The installed handlers point into this fixture's records, so they are replaced by empty ones
  // before the records are destroyed.
  void TearDown() override {
    SetRoleHandlers(kModeClient, RoleHandlers{});
    SetRoleHandlers(kModeServer, RoleHandlers{});
    SetFrameShownHandler(nullptr);
    StoreTest::TearDown();
  }
  // The handlers capture the record's address, not a copy, so a flag changed in the middle of a
  // test counts from the next call on.
  static void Install(int mode, RoleRecord* r) {
    RoleHandlers h;
    h.button = [r](std::string_view id) { r->buttons.emplace_back(id); };
    h.dialog_input = [r](std::string_view id, std::string_view input) {
      // Joined into one string so a test can compare both parts at once, as in
      // svr_dlg_permission=all.
      r->dialogs.push_back(std::string(id) + "=" + std::string(input));
    };
    h.page_ready = [r] { ++r->page_ready; };
    h.app_closing = [r] { ++r->closing; };
    h.can_leave = [r] { return r->may_leave; };
    h.leave = [r] { ++r->left; };
    h.session_running = [r] { return r->running; };
    SetRoleHandlers(mode, std::move(h));
  }
  // Matches a whole statement exactly, anywhere in what the hub has recorded.
  bool Posted(const std::string& statement) {
    std::vector<std::string> s = hub_->Statements();
    return std::find(s.begin(), s.end(), statement) != s.end();
  }
  std::vector<std::string> Boxes() {
    std::vector<std::string> out;
    for (const AppMessage& m : hub_->Messages()) {
      if (m.id == kShowMessageBoxMessage) out.push_back(m.text);
    }
    return out;
  }
  // The text is encoded but the id stays plain, so expected statements must be built here to match
  // what is posted.
  static std::string SetTextOf(const std::string& id, const std::string& text) {
    return "setText('" + id + "','" + EncodeModifiedBase64Text(text) + "')";
  }

  test::ScopedRecordingHub hub_;
  RoleRecord client_;
  RoleRecord server_;
};

}  // namespace zr
