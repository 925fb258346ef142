// See main_controller.h.
#include "shell/main/main_controller.h"

#include <cctype>

#include "engine/config/deployment.h"
#include "engine/store/prefs.h"
#include "shell/frame/hub.h"
#include "shell/frame/tray.h"
#include "shell/page/app_state.h"
#include "shell/page/dispatch.h"
#include "shell/page/page_calls.h"
#include "zr/os/shell_open.h"

namespace zr {

namespace {

// Routes page input that belongs to no single role and hands the rest to the handlers of the
// current mode. The mode lives in the preferences and is read again for each event, so storing a
// new one redirects later input. Buttons and dialog answers enter through OnMainButton and
// OnMainDialogInput, while the frame's page-ready and closing events have their own entry points.
// OnAuthenticationResult closes the circle by pressing the client's connect button itself after a
// passed gate.
constexpr std::string_view kAboutPagePrefix = "dlg_about_btn_";

bool IsPageName(std::string_view name) {
  // The name comes from a page button id and becomes part of a URL. With 1 to 64 characters and no
  // dot, slash or percent sign, it stays a single path segment.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

void OpenWebSitePage(std::string_view name) {
  if (!IsPageName(name)) return;
  std::optional<Deployment> d = GetDeployment();
  if (!d || d->web_site.empty()) {
    ShowMessageAsync("The product web site is not configured.");
    return;
  }
  // Trailing slashes go so that exactly one separates site and name: "site//" with "help" gives
  // "site/help".
  std::string site = d->web_site;
  while (!site.empty() && site.back() == '/') site.pop_back();
  os::OpenUrl(site + "/" + std::string(name));
}

}  // namespace

int GetAppMode() { return GetPrefInt(keys::pref_mode_client_or_server); }

void InstallMainController() {
  MainHandlers handlers;
  handlers.button = [](std::string_view id) { OnMainButton(id); };
  handlers.dialog_input = [](std::string_view id, std::string_view input) { OnMainDialogInput(id, input); };
  SetMainHandlers(std::move(handlers));
}

bool StoreDebugCode(std::string_view input) {
  // An empty input is valid and clears the stored code.
  if (input.empty()) {
    SetPrefString(keys::pref_debug_code, "");
    return true;
  }
  if (input.size() > 60) return false;
  std::string upper(input);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "^[a-zA-Z0-9\.-_]+$": letters, digits and every character from "." to
  // "_" in ASCII order (the escaped dot, the hyphen and the underscore form a range).
  for (char c : upper) {
    // Tested after upper-casing, since lower-case letters lie above "_" in ASCII. "ab_1" is stored
    // as "AB_1", while "ab-1" is refused because "-" (0x2D) comes just before "." (0x2E).
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || (c >= '.' && c <= '_');
    if (!ok) return false;
  }
  SetPrefString(keys::pref_debug_code, upper);
  return true;
}

void OnMainPageReady() {
  const int mode = GetAppMode();
  if (mode == kModeClient || mode == kModeServer) {
    const RoleHandlers& role = GetRoleHandlers(mode);
    if (role.page_ready) role.page_ready();
    // OnMainDialogInput stores this id when a notification is activated. The server is then
    // switched on as if its button had been pressed, with the id still set during the call;
    // clearing it afterwards keeps the next page-ready from switching on again.
    if (mode == kModeServer && !GetPrefString(keys::session_prelaunch_id).empty()) {
      PageSetActiveButton("svr_btn_on");
      if (role.button) role.button("svr_btn_on");
      SetPrefString(keys::session_prelaunch_id, "");
    }
  } else if (mode == kModeChooser) {
    if (GetPrefInt(keys::pref_disclaimer_done2) != 1) PageShowInputDlg("main_dlg_disclaimer", "");
  }
  PageSetText("main_txt_version", kVersionText);
}

void OnAppClosing() {
  const RoleHandlers& role = GetRoleHandlers(GetAppMode());
  if (role.app_closing) role.app_closing();
}

void OnMainButton(std::string_view id) {
  if (id == "main_btn_about") {
    PageShowInputDlg("main_dlg_about",
                     GetPrefString(keys::pref_debug_code) + "|" + GetPrefString(keys::pref_last_pairid));
    return;
  }
  if (id == "main_btn_switch") {
    const RoleHandlers& role = GetRoleHandlers(GetAppMode());
    // A role that refuses to leave stops the switch before anything has changed. A role without
    // can_leave may always be left.
    if (role.can_leave && !role.can_leave()) return;
    if (role.leave) role.leave();
    // Stored after role.leave() and before the frame is shown, so the page-ready that follows
    // finds the new mode.
    SetPrefInt(keys::pref_mode_client_or_server, kModeChooser);
    PageShowFrame(kModeChooser);
    return;
  }
  if (id == "main_btn_client" || id == "main_btn_server") {
    const int mode = id == "main_btn_client" ? kModeClient : kModeServer;
    SetPrefInt(keys::pref_mode_client_or_server, mode);
    PageShowFrame(mode);
    return;
  }
  if (id == "dlg_btn_agree") {
    SetPrefInt(keys::pref_disclaimer_done2, 1);
    return;
  }
  if (id.substr(0, kAboutPagePrefix.size()) != kAboutPagePrefix) {
    // The page could send this id by itself, so it needs the grant that OnAuthenticationResult
    // gives just before pressing the button.
    if (id == "cli_btn_on_after_authenticate" && !TakeAuthenticatedConnect()) return;  // not from a passed gate
    const RoleHandlers& role = GetRoleHandlers(GetAppMode());
    if (role.button) role.button(id);
    return;
  }
  // This id shares the about prefix, so it must be caught before the web site call below, which
  // would open a page named "disclaimer".
  if (id == "dlg_about_btn_disclaimer") {
    PageShowInputDlg("main_dlg_about", "hide");
    PageShowInputDlg("main_dlg_disclaimer", "");
    return;
  }
  // The rest of the id is the page name: "dlg_about_btn_help" opens "help".
  OpenWebSitePage(id.substr(kAboutPagePrefix.size()));
}

void OnMainDialogInput(std::string_view id, std::string_view input) {
  if (id == "main_dlg_about") {
    if (!StoreDebugCode(input)) ShowMessageAsync("Invalid debug code.");
    return;
  }
  if (id == "main_dlg_prompt") {
    // The input itself is the preference key, so it is written only if TakeAskedPrompt accepts it;
    // without that test, page text could set any preference to 1.
    if (TakeAskedPrompt(input)) SetPrefInt(input, 1);
    return;
  }
  if (id == "main_dlg_notification_activate") {
    // Not while the client is anything but off (connecting included): the
    // client's own leave test says so with its message.
    const RoleHandlers& client = GetRoleHandlers(kModeClient);
    if (GetAppMode() == kModeClient && client.can_leave && !client.can_leave()) return;
    // Mode and id are both stored before the frame is shown, because OnMainPageReady reads them to
    // start the server.
    SetPrefInt(keys::pref_mode_client_or_server, kModeServer);
    SetPrefString(keys::session_prelaunch_id, input);
    PageShowFrame(kModeServer);
    return;
  }
  const RoleHandlers& role = GetRoleHandlers(GetAppMode());
  if (role.dialog_input) role.dialog_input(id, input);
}

void OnSessionTimerTick() {
  const RoleHandlers& role = GetRoleHandlers(GetAppMode());
  if (role.session_tick) role.session_tick();
}

void NotifyVpnConnectResult(std::string_view text) {
  const RoleHandlers& client = GetRoleHandlers(kModeClient);
  if (client.vpn_connect_result) client.vpn_connect_result(text);
  // An empty text means the connection is up. Failures reach the client role only and leave the
  // tray as it is.
  if (text.empty()) TrayClientConnected(true);
}

void OnAuthenticationResult(std::string_view action, std::string_view result) {
  if (result.empty()) {
    if (action == "turnon") {
      SetPrefInt(keys::pref_cli_need_authenticate, 1);
    } else if (action == "turnoff") {
      SetPrefInt(keys::pref_cli_need_authenticate, 0);
    } else if (action == "connect") {
      // The grant has to come before the button, since OnMainButton drops this id without it.
      GrantAuthenticatedConnect();
      OnMainButton("cli_btn_on_after_authenticate");
    }
    return;
  }
  // A gate that did not pass leaves the preference untouched, so the page's toggle is set back: a
  // failed "turnon" shows off again, a failed "turnoff" shows on.
  if (action == "turnon") PageSetActiveButton("cli_btn_authenticate_off");
  if (action == "turnoff") PageSetActiveButton("cli_btn_authenticate_on");
  if (action == "connect") {
    PageSetActiveButton("cli_btn_off");
    if (result == "cancelled") PageSetText("cli_txt_status", "Authentication cancelled");
    if (result == "failed") PageSetText("cli_txt_status", "Authentication failed. Please try again.");
  }
}

}  // namespace zr
