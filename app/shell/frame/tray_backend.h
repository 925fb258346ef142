// The tray's backend over the OS layer's tray icon and the page's window:
// the icon calls go to os::TrayIcon, the foreground test and the raising of
// the window to the web view (which may be absent early and late in the run).
//
// Threads: any (the tray lock serialises Notify). The window and its loop are
// set and cleared on the UI thread; a call that reads them holds view_m_, so
// the UI thread's clearing waits for it and the window is never used after
// it is gone. Raising the window is posted to the UI thread (on Windows a
// window raised from another thread would wait for the UI thread, which may
// itself be waiting for view_m_), and the posted task finds the window again
// there.
#pragma once

#include <memory>
#include <mutex>

#include "shell/frame/tray.h"
#include "zr/os/tray_icon.h"
#include "zr/os/ui_loop.h"
#include "zr/os/web_view.h"

namespace zr {

class OsTrayBackend final : public ITrayBackend, public std::enable_shared_from_this<OsTrayBackend> {
 public:
  explicit OsTrayBackend(std::unique_ptr<os::TrayIcon> icon) : icon_(std::move(icon)) {}
  void Notify(TrayAction action, int icon, const std::string& text, const std::string& title) override;
  bool WebViewInForeground() override;
  void ShowWebView() override;
  // The window to raise and the loop of its thread (UI thread); both nullptr
  // before the window exists and once it is about to go.
  void SetWebView(os::WebView* view, os::UiLoop* loop);

 private:
  void ShowOnUiThread();

  std::unique_ptr<os::TrayIcon> icon_;
  std::mutex view_m_;
  os::WebView* view_ = nullptr;  // guarded by view_m_
  os::UiLoop* loop_ = nullptr;   // guarded by view_m_
};

}  // namespace zr
