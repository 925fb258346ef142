// The server role's start-up: RegisterServerRole (declared in
// shell/page/dispatch.h) plugs the server page controller into the dispatch
// table, installs the server's cloud answer handler, the gateway's log and
// the WAN server link with the environment below.
#pragma once

#include "engine/wan/wan_links.h"

namespace zr {

// The WAN server link's environment: the activation's session key and link
// address, the restarter, the activate line, the session's statistics and
// its local address.
WanServerEnv MakeWanServerEnv();

}  // namespace zr
