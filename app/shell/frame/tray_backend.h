// The tray's backend over the OS layer's tray icon and the page's window:
// the icon calls go to os::TrayIcon, the foreground test and the raising of
// the window to the web view (which may be absent early and late in the run).
//
// Threads: any (the tray lock serialises Notify; ShowWebView runs outside it).
#pragma once

#include <atomic>
#include <memory>

#include "shell/frame/tray.h"
#include "zr/os/tray_icon.h"
#include "zr/os/web_view.h"

namespace zr {

class OsTrayBackend final : public ITrayBackend {
 public:
  explicit OsTrayBackend(std::unique_ptr<os::TrayIcon> icon) : icon_(std::move(icon)) {}
  void Notify(TrayAction action, int icon, const std::string& text, const std::string& title) override;
  bool WebViewInForeground() override;
  void ShowWebView() override;
  // The window to raise; nullptr before it exists and after it is gone.
  void SetWebView(os::WebView* view) { view_.store(view); }

 private:
  std::unique_ptr<os::TrayIcon> icon_;
  std::atomic<os::WebView*> view_{nullptr};
};

}  // namespace zr
