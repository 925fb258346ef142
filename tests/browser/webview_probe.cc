// A test driver for the web view alone: serves the page folder given as its
// argument through the OS layer's web view (the loopback bridge on Linux)
// and answers the page's messages with the web view's own dialogs, so a
// browser test can check them without the program around them:
//   "ask"    -> a yes/no question; the answer is pushed to window.answers
//   "boxes"  -> two message boxes, one after the other
//   "order"  -> 300 statements that push 0..299 to window.seen
//   "logon"  -> the logon prompt; "user:<password length>" or "cancel"
// The window's close ends the driver (exit 0).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "zr/os/ui_loop.h"
#include "zr/os/web_view.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr, "usage: zr_webview_probe PAGE_DIR\n");
    return argc == 2 ? 0 : 2;
  }
  std::unique_ptr<zr::os::UiLoop> loop = zr::os::CreateUiLoop(10000);
  zr::os::WebView* view = nullptr;
  zr::os::WebViewOptions options;
  options.page_dir = argv[1];
  zr::os::WebViewCallbacks callbacks;
  callbacks.on_page_message = [&view](std::string_view text) {
    auto push = [&view](const std::string& list, const std::string& value) {
      view->EvalScript("window." + list + ".push('" + value + "')");
    };
    if (text == "ask") {
      view->AskYesNo("Confirm Client", "Is this\nyour device?",
                     [push](bool yes) { push("answers", yes ? "yes" : "no"); });
    } else if (text == "boxes") {
      view->ShowMessageBox("Zorvane", "first");
      view->ShowMessageBox("Zorvane", "second");
    } else if (text == "order") {
      for (int i = 0; i < 300; ++i) view->EvalScript("window.seen.push(" + std::to_string(i) + ")");
    } else if (text == "logon") {
      view->PromptCredentials("Verify", "Enter", [push](bool ok, zr::os::Credentials& c) {
        push("answers", ok ? c.user + ":" + std::to_string(c.password.size()) : "cancel");
      });
    }
  };
  callbacks.on_close = [&loop] {
    std::printf("closed\n");
    std::fflush(stdout);
    loop->Quit(0);
  };
  std::string error;
  std::unique_ptr<zr::os::WebView> made = zr::os::CreateWebView(loop.get(), options, callbacks, &error);
  if (!made) {
    std::fprintf(stderr, "zr_webview_probe: %s\n", error.c_str());
    return 1;
  }
  view = made.get();
  return loop->Run([](zr::os::UiMessage&) {});
}
