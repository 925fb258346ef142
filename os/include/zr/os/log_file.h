// The server log's file: where it lives and how it is opened.
//
// The log holds the addresses and names of connected clients, so it is the
// user's alone. Linux: a folder "zorvane" under $XDG_STATE_HOME (else
// ~/.local/state), or $ZORVANE_ROOT/state when ZORVANE_ROOT is set (tests,
// demo); the folder is made 0700, and refused when it is a link, not a
// folder, or another user's; a folder of ours that others may enter is set
// back to 0700. Files in it are opened without following a link at the last
// component (O_NOFOLLOW), must be regular files, and are created 0600.
// Windows: the user's temporary folder, as the program always kept it.
//
// The streams are C stdio streams; the caller closes them with fclose.
// Any thread (the server log itself only uses them on the UI thread).
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace zr::os {

// The folder of the server log, with its trailing separator; "" when it
// cannot be made or is not safely the user's.
std::string ServerLogFolder();

enum class LogOpen {
  kAppendRead,  // "a+": created when missing, writes go to the end
  kTruncate,    // "w": created when missing, emptied
  kCreateNew,   // "w" on a file that must not exist yet (a stale one is removed first)
};

// The stream, or null (also for a link or anything but a regular file).
std::FILE* OpenLogFile(const std::string& path, LogOpen mode);

// Writes the stream's buffer and the file's data to the disk.
bool SyncLogFile(std::FILE* file);

// The local time now (localtime_r / localtime_s); false when unknown.
bool LocalTimeNow(std::tm* out);

// Puts `from` in the place of `to` in one step (the old `to` is replaced).
bool ReplaceLogFile(const std::string& from, const std::string& to);

}  // namespace zr::os
