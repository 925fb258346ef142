// The one shell implementation of the engine's seams (seams.h): a SessionUi
// that sends the client's calls to the client role's part, the server's to
// the server role's, and keeps the shared ones (mode status, message boxes,
// the confirm question, the user SID) here; the cloud reporter and gateway
// of the server role and the adapter of the client role. Roles fill in only
// their parts (RoleHandlers::session_ui, ...).
//
// Threads: any (the parts are thread-safe; the role table is fixed at start-up).
#pragma once

namespace zr {

// Builds the hooks from the role table and installs them (SetSessionHooks).
void InstallShellSessionHooks();

}  // namespace zr
