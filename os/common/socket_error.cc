// The calling thread's last socket error, in Winsock numbering. Each backend
// stores the reason here right after a failed call, so nothing the program
// does in between (another system call, a log line) can overwrite it.
#include "zr/os/socket.h"

namespace zr::os {
namespace {

thread_local int t_last_socket_error = 0;

}  // namespace

int LastSocketError() { return t_last_socket_error; }

void SetLastSocketError(int wsa_error) { t_last_socket_error = wsa_error; }

}  // namespace zr::os
