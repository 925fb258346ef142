// The tray's state machine over the installed backend; see tray.h.
#include "shell/frame/tray.h"

#include <mutex>
#include <utility>

#include "engine/store/prefs.h"

namespace zr {

namespace {

// Keeps one process-wide record of the icon shown and drives the installed backend from it. The
// public functions take the lock, then go through ShowIconLocked or RemoveLocked, which keep the
// icon number in step with what the backend was told. Server start and client connection arm the
// background balloon, and TrayHiddenToBackground spends it. Without a backend the state still
// advances, but nothing is drawn.
struct TrayState {
  std::mutex lock;
  std::shared_ptr<ITrayBackend> backend;
  int icon = 0;  // the icon shown now, 0 for none
  bool balloon_armed = false;
};

TrayState& State() {
  static auto* state = new TrayState;  // never destroyed: sessions may end during exit
  return *state;
}

// Shows `icon` (modify when one is shown, else add). Called under the lock.
void ShowIconLocked(TrayState& s, int icon, const std::string& text, const std::string& title) {
  // While the page is in the foreground only the title is dropped; icon and tip are still updated.
  const std::string balloon = (!title.empty() && s.backend && s.backend->WebViewInForeground()) ? std::string() : title;
  // This reads the old icon number, so it has to run before the assignment below: 0 means add,
  // anything else modify.
  if (s.backend) s.backend->Notify(s.icon ? TrayAction::kModify : TrayAction::kAdd, icon, text, balloon);
  s.icon = icon;
}

void RemoveLocked(TrayState& s) {
  // With no icon shown nothing is sent, so removing twice produces a single delete call.
  if (s.icon && s.backend) s.backend->Notify(TrayAction::kDelete, 0, "", "");
  s.icon = 0;
}

}  // namespace

void SetTrayBackend(std::shared_ptr<ITrayBackend> backend) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().backend = std::move(backend);
}

void TrayServerReady(bool show) {
  TrayState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!show) {
    RemoveLocked(s);
    return;
  }
  ShowIconLocked(s, kIconWaiting, "Zorvane server ready. Waiting for client connection...", "");
  s.balloon_armed = true;
}

void TrayServerClient(std::string_view client_name) {
  TrayState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // An empty name means the client has gone. Neither branch arms the balloon, so clients coming
  // and going do not bring back one already shown.
  if (!client_name.empty()) {
    ShowIconLocked(s, kIconConnected, "Client: " + std::string(client_name), "Zorvane Connected");
  } else {
    ShowIconLocked(s, kIconWaiting, "Waiting for next client connection...", "Zorvane Disconnected");
  }
}

void TrayClientConnected(bool connected) {
  TrayState& s = State();
  std::shared_ptr<ITrayBackend> backend;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (connected) {
      ShowIconLocked(s, kIconConnected, "Connected to " + GetPrefString(keys::pref_cli_selected_server_name) + "!", "");
      s.balloon_armed = true;
      return;
    }
    RemoveLocked(s);
    // The copied pointer keeps the backend alive for the call after the lock is released, even if
    // SetTrayBackend replaces it meanwhile.
    backend = s.backend;
  }
  // Raising the window is a call into the UI thread's window: outside the lock.
  if (backend) backend->ShowWebView();
}

void TrayRemove() {
  TrayState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  RemoveLocked(s);
}

void TrayHiddenToBackground() {
  TrayState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // This has to come first: the balloon below modifies an existing icon, and s.icon would
  // otherwise be 0.
  if (!s.icon) ShowIconLocked(s, kIconWaiting, "Zorvane", "");
  if (s.balloon_armed) {
    if (s.backend) {
      s.backend->Notify(TrayAction::kModify, s.icon, "To exit app please turn off first.",
                        "Zorvane running in background");
    }
    s.balloon_armed = false;
  }
}

bool TrayIconShown() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().icon != 0;
}

}  // namespace zr
