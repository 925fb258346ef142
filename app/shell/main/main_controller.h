// The main page controller: the page's own buttons and dialogs (About and
// the debug code, the disclaimer, the mode choice and switch, the general
// prompt, the server activation) and the hand-over of every other button and
// dialog answer to the controller of the current mode (dispatch.h).
//
// Guards of its own: "cli_btn_on_after_authenticate" reaches the client
// only right after the program's own passed logon gate (one ticket, taken
// once); "main_dlg_prompt" sets only a preference the program asked about;
// "main_dlg_notification_activate" is refused while the client is not off;
// the About page name that goes into an address is [a-z0-9_-] only.
//
// Threads: UI thread, except OnSessionTimerTick (the session timer's thread)
// and NotifyVpnConnectResult (the adapter link's threads).
#pragma once

#include <string>
#include <string_view>

namespace zr {

inline constexpr char kVersionText[] = "1.8.31";

int GetAppMode();
// Sets the dispatch table's main entries (SetMainHandlers).
void InstallMainController();

void OnMainPageReady();
void OnAppClosing();
void OnMainButton(std::string_view id);
void OnMainDialogInput(std::string_view id, std::string_view input);
void OnSessionTimerTick();
void NotifyVpnConnectResult(std::string_view text);
// The gate's result: "" passed, else "cancelled" or "failed".
void OnAuthenticationResult(std::string_view action, std::string_view result);

// The debug code rule: "" deletes; 1 to 60 characters, upper-cased, must be
// letters, digits or characters from "." to "_"; false for a refused input.
bool StoreDebugCode(std::string_view input);

}  // namespace zr
