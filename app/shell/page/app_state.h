// Small process-wide state of the shell that the main controller and the
// role controllers share.
//
// - The user SID text: the SID of the user who last passed the logon gate;
//   the secret of the SID-protected pairing keys while the gate is on.
//   Memory only: empty after a restart until the next passed gate.
// - The passed-gate ticket: set by the main controller right before it
//   hands "cli_btn_on_after_authenticate" to the client, taken once there,
//   so the page alone can never send that button.
//
// Threads: any.
#pragma once

#include <string>
#include <string_view>

namespace zr {

std::string GetUserSidText();
void SetUserSidText(std::string_view sid_text);

void GrantAuthenticatedConnect();
// True once after GrantAuthenticatedConnect.
bool TakeAuthenticatedConnect();

}  // namespace zr
