// Handing an address or a share to the user's desktop: the product web
// site's pages from the About dialog, a discovered computer's shares, the
// server log file.
//
// Windows: ShellExecute "open" (a share as "\\host" through EXPLORER.EXE).
// Linux: $ZORVANE_OPEN when set ("none" opens nothing), else xdg-open when
// installed; the target is one argument of a program started without a
// shell, so no character of it is interpreted. Every call is also written to
// the standard error as "zorvane: open <target>" for tests.
// Any thread; the call never waits for the opened program.
#pragma once

#include <string_view>

namespace zr::os {

// An http or https address in the user's browser; false for any other
// scheme or when nothing could be started.
bool OpenUrl(std::string_view url);

// The shares of a host (Windows: an Explorer window on "\\host"; Linux:
// "smb://host").
bool OpenShare(std::string_view host);

// A local file in its default program.
bool OpenFile(std::string_view path);

}  // namespace zr::os
