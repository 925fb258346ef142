// The client role's entry in the dispatch table: the client page controller
// plugs its handlers in here at start-up.
#include <utility>

#include "shell/page/dispatch.h"

namespace zr {

void RegisterClientRole() {
  RoleHandlers handlers;
  SetRoleHandlers(kModeClient, std::move(handlers));
}

}  // namespace zr
