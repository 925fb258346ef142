// The companion service's pipe \\.\pipe\zrservice: the program writes small
// notices into it (traffic started, link ended). The service is outside the
// system and may well be absent, so every failure is ignored by the caller;
// nothing is read back.
//
// Windows: the named pipe, opened for reading and writing, no sharing, open
// existing, with identification-level security (the service can identify
// the caller but never act as it). Linux: a Unix stream socket at
// ServicePipePath(), connected without waiting (a listener whose backlog is
// full counts as absent); the write never blocks and never raises SIGPIPE.
// Each call opens, writes and closes; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace zr::os {

// Opens the pipe, writes the bytes in one write and closes it. True when all
// bytes were written.
bool WriteServicePipe(const void* data, size_t length);

// Linux: $ZORVANE_SERVICE_PIPE, else $XDG_RUNTIME_DIR/zorvane/zrservice, else
// /run/zorvane/zrservice. Windows: \\.\pipe\zrservice.
std::string ServicePipePath();

}  // namespace zr::os
