// The server role's entry in the dispatch table: the server page controller
// plugs its handlers in here at start-up.
#include <utility>

#include "shell/page/dispatch.h"

namespace zr {

void RegisterServerRole() {
  RoleHandlers handlers;
  SetRoleHandlers(kModeServer, std::move(handlers));
}

}  // namespace zr
