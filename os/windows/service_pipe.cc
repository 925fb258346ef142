// The companion pipe on Windows: the named pipe \\.\pipe\zrservice (see
// service_pipe.h). Opened with identification-level security so that the
// pipe's server, whoever created it, cannot impersonate the program.
#include "zr/os/service_pipe.h"

#include <windows.h>

namespace zr::os {

std::string ServicePipePath() { return "\\\\.\\pipe\\zrservice"; }

bool WriteServicePipe(const void* data, size_t length) {
  if (length > 0xFFFFFFFFu) return false;
  HANDLE pipe = CreateFileA("\\\\.\\pipe\\zrservice", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(pipe, data, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(pipe);
  return ok && written == length;
}

}  // namespace zr::os
