// SocketField::Cancel: empty the field, then wake whoever blocks on the socket.
#include "zr/os/socket.h"

namespace zr::os {

bool SocketField::Cancel() {
  SocketPtr s = Take();
  if (!s) return false;
  s->Shutdown();
  return true;
}

}  // namespace zr::os
