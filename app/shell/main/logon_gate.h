// The logon gate in front of the client's connect and of the SID protection
// of its stored pairing keys: the window's logon prompt, then the OS logon
// check (LogonUserW; PAM on Linux), then the same-user test, then the
// re-keying for "turnon" / "turnoff", then OnAuthenticationResult.
//
// The prompt answers later (the page draws it on Linux), so the gate runs in
// two halves on the UI thread; one gate at a time. The credentials are wiped
// as soon as the logon check has used them.
#pragma once

#include <string_view>

#include "zr/os/web_view.h"

namespace zr {

// The window that draws the prompt (nullptr: every gate is "cancelled").
void SetLogonGateWindow(os::WebView* window);
// Installs the gate into the dispatch table (SetLogonGate).
void InstallLogonGate();
// The gate itself: action "connect", "turnon" or "turnoff".
void RunLogonGate(std::string_view action);
// The second half, with what the prompt gave (tests call it directly).
void FinishLogonGate(std::string_view action, bool prompted, os::Credentials& credentials);

}  // namespace zr
