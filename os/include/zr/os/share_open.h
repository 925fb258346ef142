// Opening the file shares of a network host in the user's file browser.
//
// Windows: the shell's "OPEN" of EXPLORER.EXE with the parameter "\\host",
// shown normally. Linux: xdg-open with the one argument "smb://host", run
// from an argument list (never through a shell) and found on PATH; the child
// is reaped by a small detached thread, so nothing waits for the browser.
// The caller decides what may be opened: pass only a checked host text.
#pragma once

#include <string>

namespace zr::os {

// True when the browser (or xdg-open) was started.
bool OpenShareInExplorer(const std::string& host);

}  // namespace zr::os
