// The window that shows the page, and the dialogs it owns.
//
// The page talks to the program through one call, window.external
// .postMessage(text), and the program talks to the page by running
// JavaScript statements in it (EvalScript), in the order they were given.
// Message boxes, yes/no questions and the logon prompt belong to the window.
//
// Windows: the WebBrowser control in a window of class "Zorvane_WebView_cls"
// (the OLE site, window.external, the security manager that keeps the page
// in the local zone, navigation to anything but the page cancelled),
// MessageBoxW, CredUIPromptForWindowsCredentialsW.
//
// Linux: a loopback page bridge. The page's files are read into memory at
// creation and served on 127.0.0.1 at a random port with a small script of
// the bridge's own inserted into main.html: window.external.postMessage is a
// synchronous POST that returns after the program has handled the message;
// statements arrive as server-sent events, in order. Access: the browser is
// given a one-time launch address, whose first load trades the code for an
// HttpOnly, SameSite=Strict cookie; every other request needs that cookie,
// the Host 127.0.0.1:<port> and, for a POST, our own Origin, or gets 403 and
// changes nothing. The launch address is written to <runtime dir>/page-url
// (0600). The browser is $ZORVANE_BROWSER ("none" opens nothing), else
// Chromium --app= with a profile folder of our own, else xdg-open. Message
// boxes, questions and the credential prompt are drawn by the bridge's
// script over the page; their answers come back on the bridge and are
// matched to the question they answer. The window's close (the page's window
// closed, or the page silent for a few seconds after it had been connected)
// is on_close.
//
// Threads: created, driven and destroyed on the UI thread; Show, Hide and
// InForeground may be called from any thread. Every callback runs on the UI
// thread (through the UiLoop given at creation).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zr/os/ui_loop.h"

namespace zr::os {

struct WebViewOptions {
  std::string title = "Zorvane";
  int width = 700;  // client area, pixels
  int height = 800;
  bool resizable = true;
  // The folder holding the page (main.html and what it loads).
  std::string page_dir;
  std::string start_page = "main.html";
};

struct WebViewCallbacks {
  // One window.external.postMessage text (UTF-8), before the page's call returns.
  std::function<void(std::string_view text)> on_page_message;
  // The user closed the window (WM_CLOSE with wParam 0 to the hub).
  std::function<void()> on_close;
};

// What a logon prompt gives back. The destructor wipes the texts.
struct Credentials {
  std::string user;
  std::string domain;
  std::string password;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();
  void Wipe();
};

class WebView {
 public:
  virtual ~WebView() = default;
  // Runs one statement in the page; false when it cannot be run (it is then lost).
  virtual bool EvalScript(std::string_view statement) = 0;
  // Shows the window normally and raises it (Linux: opens the page again
  // when its window is gone). Any thread.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // True while the window is the foreground window. Any thread.
  virtual bool InForeground() = 0;
  // A message box with an OK button.
  virtual void ShowMessageBox(std::string_view caption, std::string_view text) = 0;
  // A yes/no question with the question icon; `answer` gets true for Yes.
  virtual void AskYesNo(std::string_view caption, std::string_view text, std::function<void(bool yes)> answer) = 0;
  // The logon prompt (caption, message). `done` gets false when the user
  // cancelled or the prompt failed; the credentials are wiped after `done`.
  virtual void PromptCredentials(std::string_view caption, std::string_view message,
                                 std::function<void(bool ok, Credentials& credentials)> done) = 0;
  // Linux: the page's launch address (tests, the demo); "" elsewhere.
  virtual std::string LaunchAddress() { return ""; }
};

// Creates the window, loads the page and shows it. nullptr with a reason in
// *error when it cannot be made.
std::unique_ptr<WebView> CreateWebView(UiLoop* loop, const WebViewOptions& options, WebViewCallbacks callbacks,
                                       std::string* error);

// The primary screen's work-area height in pixels (Linux: 1040 when unknown).
int WorkAreaHeight();

}  // namespace zr::os
