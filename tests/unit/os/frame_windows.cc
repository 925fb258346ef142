// The Win32 frame backends under wine64 (the windows pass gives wine a
// display through Xvfb): the hub window's posted messages round-trip in
// order with tasks on the UI thread and a limit; WM_CLOSE with wParam 2 and
// the tray icon's clicks reach the single instance's handler as "close 2"
// and "show"; the tray's add, modify and delete take effect in the shell;
// the logon check and the machine facts answer as far as wine goes.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zr/os/instance.h"
#include "zr/os/logon.h"
#include "zr/os/machine.h"
#include "zr/os/tray_icon.h"
#include "zr/os/ui_loop.h"

namespace zr::os {
namespace {

constexpr uint32_t kRunScript = 0x80C9;

HWND Hub() { return FindWindowW(L"Zorvane_cls", nullptr); }

#define REQUIRE_HUB()                                                                       \
  if (Hub() == nullptr) {                                                                   \
    GTEST_SKIP() << "no hub window: wine has no display here (the windows pass runs Xvfb)"; \
  }

TEST(HubWindowTest, PostedMessagesRoundTripInOrderAndTasksRunOnTheUiThread) {
  std::unique_ptr<UiLoop> loop = CreateUiLoop(10000);
  REQUIRE_HUB();
  constexpr int kThreads = 3;
  constexpr int kEach = 200;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::atomic<int> refused{0};
  bool task_on_ui = false;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        UiMessage m;
        m.id = kRunScript + static_cast<uint32_t>(t);
        m.wparam = static_cast<uint64_t>(i);
        m.payload = std::make_shared<std::string>("statement " + std::to_string(i));
        if (!loop->Post(std::move(m))) ++refused;
      }
    });
  }
  for (auto& p : posters) p.join();
  UiMessage task;
  task.task = [&] {
    task_on_ui = loop->OnUiThread();
    std::thread([&] { loop->Quit(7); }).join();
  };
  ASSERT_TRUE(loop->Post(std::move(task)));
  const int code = loop->Run([&](UiMessage& m) {
    ASSERT_TRUE(loop->OnUiThread());
    ASSERT_NE(m.payload, nullptr);
    EXPECT_EQ(*static_cast<std::string*>(m.payload.get()), "statement " + std::to_string(m.wparam));
    seen[m.id - kRunScript].push_back(m.wparam);
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(task_on_ui);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach)) << t;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], static_cast<uint64_t>(i));
  }
  UiMessage late;
  late.id = kRunScript;
  EXPECT_FALSE(loop->Post(std::move(late)));  // after Quit
}

TEST(HubWindowTest, PostsPastTheLimitAreRefused) {
  std::unique_ptr<UiLoop> loop = CreateUiLoop(5);
  REQUIRE_HUB();
  auto post = [&](uint32_t id) {
    UiMessage m;
    m.id = id;
    m.payload = std::make_shared<int>(1);
    return loop->Post(std::move(m));
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(post(kRunScript));
  EXPECT_TRUE(post(WM_CLOSE));  // the frame's own close travels with its id
  EXPECT_FALSE(post(kRunScript));
  int handled = 0;
  std::vector<uint32_t> ids;
  loop->Run([&](UiMessage& m) {
    ids.push_back(m.id);
    if (++handled == 5) {
      // Drained: there is room again.
      UiMessage quit;
      quit.task = [&] { loop->Quit(0); };
      EXPECT_TRUE(loop->Post(std::move(quit)));
    }
  });
  EXPECT_EQ(handled, 5);
  EXPECT_EQ(ids, (std::vector<uint32_t>{kRunScript, kRunScript, kRunScript, kRunScript, WM_CLOSE}));
}

TEST(HubWindowTest, InstallerCloseAndTrayClicksReachTheInstanceHandler) {
  std::unique_ptr<UiLoop> loop = CreateUiLoop(100);
  REQUIRE_HUB();
  std::unique_ptr<InstanceLock> lock;
  std::string error;
  ASSERT_EQ(AcquireInstanceLock(&lock, &error), InstanceResult::kFirst) << error;
  std::unique_ptr<InstanceLock> second;
  EXPECT_EQ(AcquireInstanceLock(&second, &error), InstanceResult::kOtherRuns);
  std::vector<std::string> commands;
  lock->Listen([&](std::string_view c) {
    commands.emplace_back(c);
    if (c == "close 2") loop->Quit(0);
  });
  HWND hub = Hub();
  // As the tray posts a click, and as the installer's uninstall closes us.
  PostMessageW(hub, 0x8064, 16, WM_MOUSEMOVE);
  PostMessageW(hub, 0x8064, 16, WM_LBUTTONDOWN);
  PostMessageW(hub, 0x8064, 16, NIN_BALLOONUSERCLICK);
  PostMessageW(hub, WM_CLOSE, 0, 0);  // not ours: the web view closes through its callback
  EXPECT_TRUE(SendInstanceCommand("close 2"));
  loop->Run([](UiMessage&) {});
  EXPECT_EQ(commands, (std::vector<std::string>{"show", "show", "close 2"}));
  lock.reset();
  EXPECT_EQ(AcquireInstanceLock(&lock, &error), InstanceResult::kFirst);
}

// Whether the shell knows our icon: NIM_MODIFY succeeds only for an icon it has.
bool ShellHasIcon() {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = Hub();
  d.uID = 16;
  return Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
}

TEST(TrayIconTest, AddModifyAndDeleteTakeEffect) {
  std::unique_ptr<UiLoop> loop = CreateUiLoop(100);
  REQUIRE_HUB();
  std::unique_ptr<TrayIcon> tray = CreateTrayIcon();
  // The test program has no icon resources: an icon that does not load is
  // left out of the call, the tip still goes.
  tray->Notify(TrayIconAction::kAdd, 108, "Zorvane server ready. Waiting for client connection...", "", "");
  EXPECT_TRUE(ShellHasIcon());
  tray->Notify(TrayIconAction::kModify, 110, "Client: Phone", "Zorvane Connected", std::string(300, 'x'));
  EXPECT_TRUE(ShellHasIcon());
  tray->Notify(TrayIconAction::kDelete, 0, "", "", "");
  EXPECT_FALSE(ShellHasIcon());
}

TEST(LogonTest, WrongPasswordIsRefusedAndAnAnswerCarriesASid) {
  // Whatever wine's LogonUserW makes of a name it does not know: a refusal
  // carries no SID, an acceptance the SID of the user logged on.
  const LogonResult r = CheckLogon("zorvane-no-such-user", "", "wrong password");
  if (r.ok) {
    EXPECT_EQ(r.sid_text.rfind("S-1-", 0), 0u) << r.sid_text;
    GTEST_SKIP() << "this LogonUserW accepts any password (logged on as " << r.sid_text << ")";
  }
  EXPECT_TRUE(r.sid_text.empty());
}

TEST(MachineTest, VersionGuidAndComputerName) {
  const OsVersion v = QueryOsVersion();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.platform, 2);
  EXPECT_GE(v.major, 5);
  const std::string guid = MachineGuidText();
  EXPECT_EQ(guid.size(), 36u) << guid;
  EXPECT_FALSE(ComputerNameUtf8().empty());
}

}  // namespace
}  // namespace zr::os
