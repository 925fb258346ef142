// Starting a helper program on Linux without a shell: argv as given, the
// standard input from /dev/null, nothing waited for (the child is reaped by
// a short-lived thread). Used by the page bridge, the tray and shell open.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace zr::os {

// The full path of a program found on PATH, "" when there is none.
std::string FindProgram(const std::string& name);

// Starts argv[0] (a path or a name looked up on PATH) with the arguments;
// the child's pid, or -1. With `quiet` its output goes to /dev/null.
pid_t SpawnDetached(const std::vector<std::string>& argv, bool quiet);

}  // namespace zr::os
