// See page_message.h.
#include "shell/page/page_message.h"

#include "engine/core/text.h"
#include "engine/store/prefs.h"
#include "shell/frame/hub.h"
#include "shell/page/dispatch.h"
#include "shell/page/page_calls.h"

namespace zr {

// Turns one message from the page into at most one action, chosen by its method value. Button and
// dialog answers go on through the main entries of the dispatch table and are dropped while those
// are empty; the other methods show a frame or a message box directly.
void HandlePageMessage(std::string_view text) {
  const QueryMap map = ParseQueryString(text);
  const std::string method = GetMapValue(map, "method");
  if (method == "onDocumentReady") {
    const int mode = GetPrefInt(keys::pref_mode_client_or_server);
    // A saved mode other than 1 or 2 falls back to the chooser, so a stored 5 shows frame 0.
    PageShowFrame(mode == kModeClient || mode == kModeServer ? mode : kModeChooser);
  } else if (method == "onButton") {
    const MainHandlers& main = GetMainHandlers();
    if (main.button) main.button(GetMapValue(map, "btnId"));
  } else if (method == "onDlgInput") {
    const std::string id = GetMapValue(map, "dlgId");
    if (id == "svr_dlg_confirm_hwid") return;
    const MainHandlers& main = GetMainHandlers();
    if (main.dialog_input) main.dialog_input(id, GetMapValue(map, "input"));
  } else if (method == "onAlertById") {
    const std::string id = GetMapValue(map, "msgId");
    // The page sends only an id here and the wording stays in the program; an unknown id shows
    // nothing.
    if (id == "client_disconnect") ShowMessageAsync("Please disconnect VPN client first.");
    if (id == "server_turnoff") ShowMessageAsync("Please turn off VPN server first.");
  } else if (method == "onAlert") {
    ShowMessageAsync(GetMapValue(map, "msg"));
  }
}

}  // namespace zr
