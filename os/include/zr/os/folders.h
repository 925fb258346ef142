// The folders the application shell keeps its files in.
//
// Windows: the shell's known folders (CSIDL_LOCAL_APPDATA, the temporary
// path). Linux: $ZORVANE_ROOT/LocalAppData when ZORVANE_ROOT is set (tests,
// demo), else $XDG_DATA_HOME, else ~/.local/share; the temporary folder is
// $TMPDIR or /tmp. The runtime folder holds the single-instance lock and
// socket and the page's address: $ZORVANE_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/zorvane, else /tmp/zorvane-<uid>; it is created 0700 and
// refused when another user owns it or others may enter it.
// Any thread.
#pragma once

#include <string>

namespace zr::os {

// The user's local application-data folder, without a trailing separator.
std::string LocalAppDataDir();

// The user's temporary folder, with its trailing separator.
std::string TempFolder();

// The per-user runtime folder (made when missing); "" when it cannot be
// made or is not safely ours.
std::string RuntimeDir();

// The separator of path components ("\\" on Windows, "/" on Linux).
char PathSeparator();

}  // namespace zr::os
