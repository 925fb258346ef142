// Fixture of the server shell tests: a private store, a recording hub, a
// private log folder, and readers that turn the posted statements back into
// "what the page shows" (setText decoded, message boxes, dialogs, buttons).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/base64.h"
#include "engine/gateway/permission.h"
#include "engine/store/pair_list.h"
#include "engine/store/prefs.h"
#include "shell/frame/hub.h"
#include "shell/server/server_activation.h"
#include "shell/server/server_log.h"
#include "shell/server/server_page.h"
#include "shell/server/server_restarter.h"
#include "support/recording_hub.h"
#include "unit/store/store_env.h"

namespace zr::test {

inline bool WaitUntil(const std::function<bool()>& pred, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// The argument of a one- or two-argument page call: f('a','b') -> a / b.
inline std::vector<std::string> CallArgs(const std::string& statement) {
  std::vector<std::string> out;
  size_t i = statement.find('(');
  while (i != std::string::npos) {
    const size_t open = statement.find('\'', i);
    if (open == std::string::npos) break;
    std::string arg;
    size_t j = open + 1;
    for (; j < statement.size() && statement[j] != '\''; ++j) {
      if (statement[j] == '\\' && j + 1 < statement.size()) ++j;
      arg += statement[j];
    }
    out.push_back(arg);
    i = j + 1;
  }
  return out;
}

class ServerShellTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    log_folder_ = std::filesystem::path(root_) / "log";
    std::filesystem::create_directories(log_folder_);
    SetServerLogFolderForTest(log_folder_.string() + "/");
    ResetServerActivationForTest();
    ResetServerPageForTest();
    SetPermission("");
    ASSERT_TRUE(ServerPairList().Load(keys::pref_svr_paired_clients));
  }
  void TearDown() override {
    StopServerRestarter();
    SetServerLogFolderForTest("");
    testing::StoreTest::TearDown();
  }

  // Every setText of the id, decoded, in order.
  std::vector<std::string> Texts(const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& s : hub_->Statements()) {
      if (s.rfind("setText(", 0) != 0) continue;
      const std::vector<std::string> a = CallArgs(s);
      if (a.size() == 2 && a[0] == id) out.push_back(DecodeModifiedBase64Text(a[1]));
    }
    return out;
  }
  std::string LastText(const std::string& id) {
    const std::vector<std::string> t = Texts(id);
    return t.empty() ? "<none>" : t.back();
  }
  std::vector<std::string> MessageBoxes() {
    std::vector<std::string> out;
    for (const AppMessage& m : hub_->Messages()) {
      if (m.id == kShowMessageBoxMessage) out.push_back(m.text);
    }
    return out;
  }
  // showInputDlg calls as "id|text".
  std::vector<std::string> Dialogs() {
    std::vector<std::string> out;
    for (const std::string& s : hub_->Statements()) {
      if (s.rfind("showInputDlg(", 0) != 0) continue;
      const std::vector<std::string> a = CallArgs(s);
      if (a.size() == 2) out.push_back(a[0] + "|" + a[1]);
    }
    return out;
  }
  std::vector<std::string> ActiveButtons() {
    std::vector<std::string> out;
    for (const std::string& s : hub_->Statements()) {
      if (s.rfind("setActiveButton(", 0) == 0) out.push_back(CallArgs(s).at(0));
    }
    return out;
  }
  bool HasStatement(const std::string& statement) {
    for (const std::string& s : hub_->Statements()) {
      if (s == statement) return true;
    }
    return false;
  }
  // The log lines posted for the UI thread, as they would be written.
  std::vector<std::string> PostedLogLines() {
    std::vector<std::string> out;
    for (const AppMessage& m : hub_->Messages()) {
      if (m.id == kAppCommandMessage && m.text == kWriteToLogFileCommand) out.push_back(m.argument);
    }
    return out;
  }
  // Does what the UI thread does with the posted log lines.
  void DeliverLogLines() {
    for (const std::string& line : PostedLogLines()) ServerLogFileOp("write", line);
  }
  void AddClient(int32_t id, const std::string& name, const std::string& hw_id) {
    const std::string key = EncodeModifiedBase64Text("key-of-" + std::to_string(id) + "-0123456");
    ASSERT_NE(ServerPairList().Add(id, key, name, hw_id), nullptr);
  }

  test::ScopedRecordingHub hub_;
  std::filesystem::path log_folder_;
};

}  // namespace zr::test
