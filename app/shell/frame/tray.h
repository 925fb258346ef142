// The tray icon: one icon for the process, its tip and its balloons.
//
// Sessions and the UI thread both change it, so each operation runs whole
// under the tray lock; the backend (Shell_NotifyIconW on Windows, a
// recording backend with desktop notifications on Linux) is called under it
// but never calls into another thread's window while holding it.
//
// The balloon-armed flag limits the "running in background" balloon to one
// per server start or client connection.
//
// Threads: any.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zr {

inline constexpr int kTrayIconId = 16;
inline constexpr int kIconApp = 107;
inline constexpr int kIconWaiting = 108;    // server waiting, client gone
inline constexpr int kIconConnected = 110;  // client connected

enum class TrayAction { kAdd, kModify, kDelete };

class ITrayBackend {
 public:
  virtual ~ITrayBackend() = default;
  // One tray call: icon 0 for none; an empty title means no balloon.
  virtual void Notify(TrayAction action, int icon, const std::string& text, const std::string& title) = 0;
  // True while the page's window is the foreground window (no balloon then).
  virtual bool WebViewInForeground() { return false; }
  // Shows the page's window normally and raises it.
  virtual void ShowWebView() {}
};

void SetTrayBackend(std::shared_ptr<ITrayBackend> backend);

// The three states of the icon (false removes it).
void TrayServerReady(bool show);
void TrayServerClient(std::string_view client_name);
void TrayClientConnected(bool connected);
// Removes the icon, as the false forms do.
void TrayRemove();
// The window was closed while a session runs: the balloon "Zorvane running in
// background" once per arming; the icon is always left in place.
void TrayHiddenToBackground();
// Whether an icon is shown now (the close-to-tray rule keeps one).
bool TrayIconShown();

}  // namespace zr
