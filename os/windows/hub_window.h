// The hub window shared by the Windows backends of the shell: the UI loop
// creates it, the tray names it in its notifications, and the single
// instance takes the commands that arrive as window messages to it.
#pragma once

#include <windows.h>

#include <functional>
#include <string_view>

namespace zr::os::win {

inline constexpr wchar_t kHubClass[] = L"Zorvane_cls";
inline constexpr wchar_t kWebViewClass[] = L"Zorvane_WebView_cls";
inline constexpr UINT kTrayCallback = 0x8064;  // WM_APP + 0x64
inline constexpr UINT kTrayIconId = 16;

// The hub window of the running UI loop; null when there is none.
HWND HubWindow();

// Where commands from outside the program go: WM_CLOSE with wParam 2 (the
// installer) as "close 2", a click on the tray icon or its balloon as
// "show". Runs on the UI thread; null drops them.
void SetOutsideCommandHandler(std::function<void(std::string_view command)> handler);

// A filter the loop offers every message to before translating and
// dispatching it (the web view's keys); true consumes the message. UI
// thread; null removes it.
void SetMessageFilter(std::function<bool(MSG& msg)> filter);

}  // namespace zr::os::win
