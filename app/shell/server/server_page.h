// The server page controller: fills the server frame when it is shown and
// carries out its buttons and dialogs (link kind, keep-active, password,
// permission, paired clients, server log); the on, off and new-client
// buttons and the pairing dialog go to server_activation.
//
// Checks on what the page sends (the page is outside input): a password
// must be canonical modified base64 of 0 or 4..32 bytes; a permission must
// be one of the five keywords or a "custom|" whitelist that passes the list
// test; the "Confirm Client" answer is taken only when it is the answer to
// the question this program asked (ExpectConfirmClient), once. Whatever the
// page is shown is escaped by the page-call builders.
//
// Every operation runs on the UI thread, except ExpectConfirmClient (the
// server session's thread), whose pending answer sits behind a mutex.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zr {

void OnServerPageReady();
void OnServerButton(std::string_view id);
void OnServerDialogInput(std::string_view id, std::string_view input);
void ShowServerPassword();
void ShowServerPermission();

// The permission dialog's custom list test: "" when the text behind
// "custom|" passes, else the message box text.
std::string CheckCustomPermission(std::string_view list);

// The server session asks the user to confirm a client whose device changed
// (`value` is "pairId|newHwId"); asks through the hub.
void ExpectConfirmClient(const std::string& value);

// How svr_btn_export_log hands the log file to the desktop (set at start-up).
void SetServerLogOpener(std::function<bool(const std::string&)> opener);

// Tests: the first page-ready of the process comes again.
void ResetServerPageForTest();

}  // namespace zr
