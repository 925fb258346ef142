// See app_main.h.
#include "shell/main/app_main.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/shutdown/engine_stop.h"
#include "shell/archive/zip_extractor.h"
#include "shell/cloud/cloud_client.h"
#include "shell/discovery/discovery.h"
#include "shell/frame/start_values.h"
#include "shell/frame/tray.h"
#include "shell/frame/tray_backend.h"
#include "shell/frame/ui_hub.h"
#include "shell/main/logon_gate.h"
#include "shell/main/main_controller.h"
#include "shell/main/shell_hooks.h"
#include "shell/page/dispatch.h"
#include "shell/page/page_message.h"
#include "zr/os/instance.h"
#include "zr/os/ui_archive.h"
#include "zr/os/ui_loop.h"
#include "zr/os/web_view.h"

namespace zr {

namespace {

// Runs the program from argument check to exit code. ZorvaneMain takes the instance lock, prepares
// identity and html folder, connects hub, tray, roles and logon gate, and then creates the web
// view and enters the loop. Messages posted through the hub come out of that loop into
// OnAppMessage, which acts on the window or passes them to role handlers and OnCloseRequest. The
// Frame holds raw pointers to objects owned by ZorvaneMain, so they are tested for null before use
// and cleared around the teardown.
constexpr uint64_t kTrayLeftDown = 0x0201;
constexpr uint64_t kTrayLeftDoubleClick = 0x0203;
constexpr uint64_t kTrayRightDown = 0x0204;
constexpr uint64_t kTrayBalloonClick = 0x0405;  // NIN_BALLOONUSERCLICK
constexpr int kCloudWaitMs = 2000;
constexpr uint32_t kEngineWaitMs = 2000;

// What the UI thread works with; set during start-up, cleared at the end.
struct Frame {
  os::UiLoop* loop = nullptr;
  os::WebView* view = nullptr;
  std::string html_folder;
};

Frame& GetFrame() {
  static Frame frame;
  return frame;
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: Zorvane [--help]\n"
               "Starts the Zorvane VPN and shows its page. The program takes no arguments;\n"
               "its settings live in the preference store. A second start shows the running one.\n");
}

void ReportFatal(const std::string& text) {
  // No window to own a message box: the text goes to the standard error.
  std::fprintf(stderr, "Zorvane: %s\n", text.c_str());
}

void ShowFromOutside() {
  if (GetFrame().view) GetFrame().view->Show();
}

}  // namespace

void OnCloseRequest(uint64_t wparam) {
  Frame& f = GetFrame();
  if (wparam == 0) {
    // The handlers of the saved mode decide: a running session turns the close into a hide, and
    // the loop goes on.
    const RoleHandlers& role = GetRoleHandlers(GetAppMode());
    if (role.session_running && role.session_running()) {
      if (f.view) f.view->Hide();
      TrayHiddenToBackground();
      return;
    }
  } else if (wparam != 2) {
    // Values other than 0 and 2 are ignored; 2 skips the session test above and always closes.
    return;
  }
  // The role is told before the loop is asked to quit, so its closing work starts while the hub
  // and window still exist.
  OnAppClosing();
  if (f.loop) f.loop->Quit(0);
}

void OnAppMessage(const AppMessage& m) {
  Frame& f = GetFrame();
  switch (m.id) {
    case kRunScriptMessage:
      if (f.view) f.view->EvalScript(m.text);
      break;
    case kShowMessageBoxMessage:
      if (f.view) f.view->ShowMessageBox("Zorvane", m.text);
      break;
    case kConfirmDialogMessage:
      if (f.view) {
        // The callback holds its own copies of the dialog id and value, so it does not depend on m
        // still existing when the answer comes. A "no" changes nothing.
        f.view->AskYesNo(m.confirm.caption, m.confirm.text,
                         [dialog = m.confirm.dialog_id, value = m.confirm.value](bool yes) {
                           if (yes) OnMainDialogInput(dialog, value);
                         });
      }
      break;
    case kAppCommandMessage: {
      // The server's handlers are used whatever the current mode is, and "write_to_log_file" is
      // the one command let through.
      const RoleHandlers& server = GetRoleHandlers(kModeServer);
      if (m.text == "write_to_log_file" && server.app_command) server.app_command(m.text, m.argument);
      break;
    }
    case kTrayCallbackMessage:
      if (m.lparam == kTrayLeftDown || m.lparam == kTrayLeftDoubleClick || m.lparam == kTrayRightDown ||
          m.lparam == kTrayBalloonClick) {
        ShowFromOutside();
      }
      break;
    case kCloseMessage:
      OnCloseRequest(m.wparam);
      break;
    default:
      break;
  }
}

int ZorvaneMain(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Each argument ends the program, so the first one decides: help exits with 0, anything else
    // with 2.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
    std::fprintf(stderr, "Zorvane: unknown argument: %s\n", argv[i]);
    Usage(stderr);
    return 2;
  }

  // 1. One instance per user, before anything else.
  std::unique_ptr<os::InstanceLock> lock;
  std::string error;
  switch (os::AcquireInstanceLock(&lock, &error)) {
    case os::InstanceResult::kFirst:
      break;
    case os::InstanceResult::kOtherRuns:
      // Reaching the running instance counts as success (0); only a failed hand-over gives 1.
      if (!os::SendInstanceCommand("show")) {
        ReportFatal("another instance runs but does not answer");
        return 1;
      }
      return 0;
    case os::InstanceResult::kError:
      ReportFatal("cannot take the single-instance lock: " + error);
      return 1;
  }

  // 2. Identity values.
  SetAppIdentity(ComputeAppIdentity());

  // 3. The html folder from the UI archive.
  Frame& f = GetFrame();
  f.html_folder = HtmlFolderPath();
  const os::ArchiveBytes archive = os::UiArchiveBytes();
  std::vector<std::string> problems;
  // Extraction problems are printed but do not stop start-up; a page that cannot be shown is dealt
  // with where the web view is created.
  ExtractArchive(archive.data, archive.size, ArchiveRootFolder(), &problems);
  for (const std::string& p : problems) std::fprintf(stderr, "zorvane: archive: %s\n", p.c_str());

  // 4. Hub, tray, dispatch table, seams.
  std::unique_ptr<os::UiLoop> loop = os::CreateUiLoop(kHubQueueLimit);
  f.loop = loop.get();
  // The hub is set before the roles, the gate and the listener below, since those report through
  // posted messages.
  SetHub(std::make_shared<UiHub>(loop.get()));
  auto tray = std::make_shared<OsTrayBackend>(os::CreateTrayIcon());
  SetTrayBackend(tray);
  RegisterClientRole();
  RegisterServerRole();
  InstallMainController();
  InstallLogonGate();
  SetFrameShownHandler([] {
    OnMainPageReady();
    // The stored path is cleared only after a successful removal; a failed one is not tried again,
    // because the single attempt is spent.
    if (DeleteHtmlFolderOnce(GetFrame().html_folder)) GetFrame().html_folder.clear();
  });
  InstallShellSessionHooks();
  lock->Listen([raw = loop.get()](std::string_view command) {
    if (command == "show") {
      // ShowFromOutside reads the Frame, which belongs to the UI thread, so the listener posts it
      // as a task instead of calling it. "close 2" travels as an AppMessage and ends in
      // OnCloseRequest(2).
      os::UiMessage m;
      m.task = ShowFromOutside;
      raw->Post(std::move(m));
    } else if (command == "close 2") {
      AppMessage m;
      m.id = kCloseMessage;
      m.wparam = 2;
      PostAppMessage(std::move(m));
    }
  });

  // 5. The web view: 70 % of the work area high, 80 % of that wide.
  os::WebViewOptions options;
  // Both casts drop the fraction, and the width is taken from the cut height: a work area of 1025
  // gives 717.5, so 717 high, then 573.6, so 573 wide.
  options.height = static_cast<int>(os::WorkAreaHeight() * 0.7);
  options.width = static_cast<int>(options.height * 0.8);
  options.page_dir = f.html_folder;
  os::WebViewCallbacks callbacks;
  callbacks.on_page_message = [](std::string_view text) { HandlePageMessage(text); };
  callbacks.on_close = [] { OnCloseRequest(0); };
  std::unique_ptr<os::WebView> view = os::CreateWebView(loop.get(), options, std::move(callbacks), &error);
  // The loop never runs on this path, so the frame-shown handler cannot delete the html folder; it
  // is removed here instead.
  if (!view) {
    ReportFatal("cannot show the page: " + error);
    SetHub(nullptr);
    DeleteHtmlFolderOnce(f.html_folder);
    return 1;
  }
  f.view = view.get();
  tray->SetWebView(view.get(), loop.get());
  SetLogonGateWindow(view.get());

  // 6. The loop.
  const int code = loop->Run([](os::UiMessage& m) {
    // Loop messages without a payload, such as posted tasks, give nullptr and are skipped here.
    if (const AppMessage* app = UiHub::TakeMessage(m)) OnAppMessage(*app);
  });

  // Pending end reports to the cloud get a moment to go out.
  for (int waited = 0; CloudRequestsInFlight() > 0 && waited < kCloudWaitMs; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A discovery run and whatever the sessions left running are stopped and
  // waited for, bounded: a thread blocked where no stop reaches it must not
  // hold the exit.
  StopLanDiscovery(kEngineWaitMs);
  // The engine is stopped while hub, tray and window are still in place, so what the sessions
  // report on ending still has somewhere to go.
  StopEngineAndWait(kEngineWaitMs, "App closed");
  // The gate, the tray backend and the Frame hold raw pointers to the window. All three are
  // cleared before view.reset() destroys it, and a new holder of the pointer must be cleared here
  // as well.
  SetLogonGateWindow(nullptr);
  tray->SetWebView(nullptr, nullptr);
  f.view = nullptr;
  SetHub(nullptr);
  view.reset();
  f.loop = nullptr;
  return code;
}

}  // namespace zr
