// Posting to the installed hub; see hub.h.
#include "shell/frame/hub.h"

#include <mutex>
#include <utility>

namespace zr {

namespace {

// Guards the pointer in HubPtr, not the posting itself.
std::mutex& HubLock() {
  static auto* lock = new std::mutex;  // never destroyed: posts may run during exit
  return *lock;
}

// Hands out a bare reference, so callers must hold HubLock for as long as they use it.
std::shared_ptr<IHub>& HubPtr() {
  static auto* hub = new std::shared_ptr<IHub>;
  return *hub;
}

}  // namespace

void SetHub(std::shared_ptr<IHub> hub) {
  std::lock_guard<std::mutex> guard(HubLock());
  // If this drops the last reference to the old hub, its destructor runs under the lock and must
  // not call back into SetHub or GetHub.
  HubPtr() = std::move(hub);
}

std::shared_ptr<IHub> GetHub() {
  std::lock_guard<std::mutex> guard(HubLock());
  return HubPtr();
}

bool PostAppMessage(AppMessage message) {
  // The copy keeps the hub alive even if SetHub replaces it meanwhile, and Post runs after the
  // lock is released, so a slow Post does not hold up other threads here.
  std::shared_ptr<IHub> hub = GetHub();
  return hub && hub->Post(std::move(message));
}

bool PostJsCommand(std::string_view statement) {
  AppMessage m;
  m.id = kRunScriptMessage;
  // Copied, so the caller's text need only last for this call.
  m.text = std::string(statement);
  return PostAppMessage(std::move(m));
}

bool ShowMessageAsync(std::string_view text) {
  AppMessage m;
  m.id = kShowMessageBoxMessage;
  m.text = std::string(text);
  return PostAppMessage(std::move(m));
}

bool AskConfirmClient(std::string_view value) {
  AppMessage m;
  m.id = kConfirmDialogMessage;
  m.confirm.caption = "Confirm Client";
  m.confirm.text =
      "The client device may have changed. Sometimes this is due to device update. Just to be safe "
      "the connection has been rejected. Please confirm the connection is from a legit client "
      "device.";
  m.confirm.button = "Confirm";
  m.confirm.dialog_id = "svr_dlg_confirm_hwid";
  m.confirm.value = std::string(value);
  return PostAppMessage(std::move(m));
}

bool PostAppCommand(std::string_view command, std::string_view argument) {
  AppMessage m;
  m.id = kAppCommandMessage;
  m.text = std::string(command);
  m.argument = std::string(argument);
  return PostAppMessage(std::move(m));
}

}  // namespace zr
