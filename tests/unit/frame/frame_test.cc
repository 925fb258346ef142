// The hub over the UI loop (the 10,000 limit and what a refused post
// returns), the OS code table and the html folder's single deletion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/frame/hub.h"
#include "shell/frame/start_values.h"
#include "shell/frame/tray_backend.h"
#include "shell/frame/ui_hub.h"
#include "zr/os/random.h"

namespace zr {
namespace {

TEST(FrameTest, TheHubRefusesPostsPastTenThousandWaiting) {
  std::unique_ptr<os::UiLoop> loop = os::CreateQueueUiLoop(kHubQueueLimit);
  SetHub(std::make_shared<UiHub>(loop.get()));
  for (size_t i = 0; i < kHubQueueLimit; ++i) ASSERT_TRUE(PostJsCommand("showFrame(0)")) << i;
  EXPECT_FALSE(PostJsCommand("showFrame(1)"));
  EXPECT_FALSE(ShowMessageAsync("lost"));
  EXPECT_FALSE(AskConfirmClient("x"));
  // The UI thread takes them in order, each with its payload.
  size_t seen = 0;
  loop->Run([&](os::UiMessage& m) {
    const AppMessage* app = UiHub::TakeMessage(m);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->text, "showFrame(0)");
    if (++seen == kHubQueueLimit) loop->Quit(0);
  });
  EXPECT_EQ(seen, kHubQueueLimit);
  SetHub(nullptr);
  EXPECT_FALSE(PostJsCommand("showFrame(0)"));  // no hub: refused
}

TEST(FrameTest, OsCodesByVersion) {
  const struct {
    bool ok;
    int platform, major, minor, current_major;
    int code;
  } cases[] = {
      {true, 2, 6, 2, 10, 10},  {true, 2, 6, 2, 11, 10}, {true, 2, 6, 2, -1, 8},  {true, 2, 6, 2, 6, 8},
      {true, 2, 6, 1, -1, 7},   {true, 2, 6, 0, -1, 16}, {true, 2, 5, 0, -1, 14}, {true, 2, 5, 1, -1, 0},
      {true, 2, 6, 3, -1, 0},   {true, 1, 4, 0, -1, 11}, {true, 1, 3, 5, -1, 11}, {true, 1, 4, 10, -1, 12},
      {true, 1, 4, 90, -1, 13}, {true, 1, 5, 0, -1, 13}, {true, 0, 6, 2, 10, 0},  {false, 2, 6, 2, 10, 0},
  };
  for (const auto& c : cases) {
    os::OsVersion v;
    v.ok = c.ok;
    v.platform = c.platform;
    v.major = c.major;
    v.minor = c.minor;
    v.current_major = c.current_major;
    EXPECT_EQ(OsCodeFromVersion(v), c.code) << c.platform << " " << c.major << "." << c.minor;
  }
}

TEST(FrameTest, TheHtmlFolderIsDeletedOnce) {
  unsigned char b[4];
  os::RandomFill(b, sizeof b);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zr-html-" + std::to_string(b[0] | (b[1] << 8) | (b[2] << 16)) + "/html");
  std::filesystem::create_directories(dir / "fonts");
  std::ofstream(dir / "main.html") << "x";
  EXPECT_TRUE(DeleteHtmlFolderOnce(dir.string()));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::exists(dir.parent_path()));
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(DeleteHtmlFolderOnce(dir.string()));  // later frame changes leave the file system alone
  EXPECT_TRUE(std::filesystem::exists(dir));
  std::filesystem::remove_all(dir.parent_path());
}


// A window that records where it was raised and fails the test when it is
// used after it was taken away from the tray.
class RecordingView final : public os::WebView {
 public:
  bool EvalScript(std::string_view) override { return true; }
  void Show() override {
    EXPECT_FALSE(gone) << "window raised after it was cleared";
    shown_on = std::this_thread::get_id();
    ++shows;
  }
  void Hide() override {}
  bool InForeground() override {
    EXPECT_FALSE(gone);
    return true;
  }
  void ShowMessageBox(std::string_view, std::string_view) override {}
  void AskYesNo(std::string_view, std::string_view, std::function<void(bool)>) override {}
  void PromptCredentials(std::string_view, std::string_view, std::function<void(bool, os::Credentials&)>) override {}
  bool gone = false;
  int shows = 0;
  std::thread::id shown_on;
};

class SilentIcon final : public os::TrayIcon {
 public:
  void Notify(os::TrayIconAction, int, const std::string&, const std::string&, const std::string&) override {}
};

TEST(FrameTest, TheTrayRaisesTheWindowOnTheUiThreadAndNeverAfterItWent) {
  std::unique_ptr<os::UiLoop> loop = os::CreateQueueUiLoop(100);
  auto tray = std::make_shared<OsTrayBackend>(std::make_unique<SilentIcon>());
  RecordingView view;
  EXPECT_FALSE(tray->WebViewInForeground());  // no window yet
  tray->ShowWebView();
  tray->SetWebView(&view, loop.get());
  EXPECT_TRUE(tray->WebViewInForeground());
  // Raised from a worker: the raise waits for the UI thread.
  std::thread([&] { tray->ShowWebView(); }).join();
  EXPECT_EQ(view.shows, 0);
  // A second raise is posted, then the window goes before the loop runs it.
  std::thread([&] { tray->ShowWebView(); }).join();
  os::UiMessage quit;
  quit.task = [&] {
    tray->SetWebView(nullptr, nullptr);
    view.gone = true;
  };
  loop->Post(std::move(quit));
  os::UiMessage end;
  end.task = [&] { loop->Quit(0); };
  loop->Post(std::move(end));
  loop->Run([](os::UiMessage&) {});
  EXPECT_EQ(view.shows, 2) << "both posted raises ran before the window went";
  EXPECT_EQ(view.shown_on, std::this_thread::get_id());
  // Once cleared, nothing reaches the window, from any thread.
  std::thread([&] {
    tray->ShowWebView();
    EXPECT_FALSE(tray->WebViewInForeground());
  }).join();
}

}  // namespace
}  // namespace zr
