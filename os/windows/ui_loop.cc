// The UI loop on Windows: the hidden hub window "Zorvane_cls" and the UI
// thread's message queue (see ui_loop.h). The loop offers each message to
// the web view's filter first (hub_window.h).
//
// CreateUiLoop (on the UI thread) registers the class (redraw styles, icon
// 107, arrow cursor, window-colour background) and creates the hub: title
// "Zorvane", overlapped style, default position and size, no parent; it is
// never shown. Post hands a heap copy of the message to PostMessageW with
// the message's own id (kTaskMessage for a task, kOtherMessage for an id
// below WM_APP) and the copy's address as wParam; the window procedure takes the copy back and gives it to the
// handler (a task runs itself). A post that Windows refuses (a full queue)
// frees the copy at once; posts past `limit` waiting, or after Quit, are
// refused before they reach Windows. Messages from outside the program reach
// the outside-command handler (hub_window.h): WM_CLOSE with wParam 2 and
// the tray icon's clicks. WM_PAINT paints nothing. Quit from any thread
// posts kQuitMessage, whose handling calls PostQuitMessage; what is still
// queued when the loop ends is freed with the loop.
#include "zr/os/ui_loop.h"

#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "hub_window.h"

namespace zr::os {
namespace win {
namespace {

constexpr UINT kOtherMessage = WM_APP + 0x3FC;  // ours, with an id below WM_APP (the frame's own close)
constexpr UINT kTaskMessage = WM_APP + 0x3FD;
constexpr UINT kQuitMessage = WM_APP + 0x3FE;
// wParam of our own posts carries the copy; lParam says so (a message of the
// same id from outside carries another lParam and is not taken for ours).
constexpr LPARAM kOwnPost = 0x5A52;

std::atomic<HWND> g_hub{nullptr};
std::mutex g_outside_mutex;
std::function<void(std::string_view)> g_outside;
std::function<bool(MSG&)> g_filter;  // UI thread only

void Outside(std::string_view command) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard<std::mutex> lock(g_outside_mutex);
    handler = g_outside;
  }
  if (handler) handler(command);
}

}  // namespace

HWND HubWindow() { return g_hub.load(); }

void SetMessageFilter(std::function<bool(MSG& msg)> filter) { g_filter = std::move(filter); }

void SetOutsideCommandHandler(std::function<void(std::string_view command)> handler) {
  std::lock_guard<std::mutex> lock(g_outside_mutex);
  g_outside = std::move(handler);
}

}  // namespace win

namespace {

class HubLoop final : public UiLoop {
 public:
  HubLoop(size_t limit, HWND hub) : limit_(limit), hub_(hub), thread_(GetCurrentThreadId()) {
    SetWindowLongPtrW(hub_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~HubLoop() override {
    quit_ = true;
    win::g_hub.store(nullptr);
    // Free what is still queued for the hub.
    MSG msg;
    while (PeekMessageW(&msg, hub_, 0, 0, PM_REMOVE)) {
      if (msg.lParam == win::kOwnPost && msg.wParam != 0 && msg.message >= WM_APP) {
        delete reinterpret_cast<UiMessage*>(msg.wParam);
      }
    }
    SetWindowLongPtrW(hub_, GWLP_USERDATA, 0);
    DestroyWindow(hub_);
  }

  bool Post(UiMessage message) override {
    if (quit_ || pending_.load() >= limit_) return false;
    // Application messages keep their own id on the queue; a task, or an id
    // of the system's range, travels under one of ours (its id stays in the copy).
    const UINT id = message.task                                  ? win::kTaskMessage
                    : message.id >= WM_APP && message.id < 0xC000 ? static_cast<UINT>(message.id)
                                                                  : win::kOtherMessage;
    auto* copy = new UiMessage(std::move(message));
    ++pending_;
    if (!PostMessageW(hub_, id, reinterpret_cast<WPARAM>(copy), win::kOwnPost)) {
      --pending_;
      delete copy;
      return false;
    }
    return true;
  }

  int Run(const std::function<void(UiMessage& message)>& handler) override {
    handler_ = &handler;
    MSG msg;
    int code = 0;
    for (;;) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0) {
        code = static_cast<int>(msg.wParam);
        break;
      }
      if (got < 0) break;
      if (win::g_filter && win::g_filter(msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    handler_ = nullptr;
    return code;
  }

  void Quit(int code) override {
    quit_ = true;
    PostMessageW(hub_, win::kQuitMessage, static_cast<WPARAM>(code), win::kOwnPost);
  }

  bool OnUiThread() const override { return GetCurrentThreadId() == thread_; }

  // The hub's window procedure, for our own posts.
  bool Take(UINT message, WPARAM wparam, LPARAM lparam) {
    if (lparam != win::kOwnPost || message < WM_APP) return false;
    if (message == win::kQuitMessage) {
      PostQuitMessage(static_cast<int>(wparam));
      return true;
    }
    if (wparam == 0) return false;
    std::unique_ptr<UiMessage> m(reinterpret_cast<UiMessage*>(wparam));
    --pending_;
    if (m->task) {
      m->task();
    } else if (handler_ != nullptr) {
      (*handler_)(*m);
    }
    return true;
  }

 private:
  const size_t limit_;
  const HWND hub_;
  const DWORD thread_;
  std::atomic<size_t> pending_{0};
  std::atomic<bool> quit_{false};
  const std::function<void(UiMessage&)>* handler_ = nullptr;
};

LRESULT CALLBACK HubProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* loop = reinterpret_cast<HubLoop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (loop != nullptr && loop->Take(message, wparam, lparam)) return 0;
  switch (message) {
    case win::kTrayCallback:
      if (wparam == win::kTrayIconId && (lparam == WM_LBUTTONDOWN || lparam == WM_LBUTTONDBLCLK ||
                                         lparam == WM_RBUTTONDOWN || lparam == NIN_BALLOONUSERCLICK)) {
        win::Outside("show");
      }
      break;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(window, &ps);
      EndPaint(window, &ps);
      return 0;
    }
    case WM_CLOSE:
      // The installer's uninstall; any other wParam is ignored (the web
      // view's own close reaches the frame through its callback).
      if (wparam == 2) win::Outside("close 2");
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

std::unique_ptr<UiLoop> CreateUiLoop(size_t limit) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = HubProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(107));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = win::kHubClass;
  RegisterClassExW(&wc);  // already registered by an earlier loop of this process: fine
  HWND hub = CreateWindowExW(0, win::kHubClass, L"Zorvane", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
  if (hub == nullptr) {
    // No window station to make windows in (a service, wine without a
    // display): the portable queue keeps the program's own posts working.
    return CreateQueueUiLoop(limit);
  }
  auto loop = std::make_unique<HubLoop>(limit, hub);
  win::g_hub.store(hub);
  return loop;
}

}  // namespace zr::os
