// The server log: one text file of the server's events, bounded in length.
//
// Lines come from many threads (the server session, the WAN link, the
// gateway's relays, the page controller). WriteServerLog formats a line on
// the calling thread ("[%m/%d %T] message\n", the message's control bytes
// escaped as \xNN so that no peer-supplied text, a client name for one, can
// end a line and forge the next) and posts it to the UI thread as the
// application command "write_to_log_file"; the UI thread's OnAppMessage
// hands it to ServerLogFileOp("write", line). Only the UI thread opens,
// writes, rotates and closes the file and changes the line list; other
// threads read the open flag and the line count (atomics) and only post.
// A line posted just before the log closes is dropped by "write".
//
// The file: zrserver.log in os::ServerLogFolder() (Linux: a 0700 folder of
// the user's state directory, the file opened without following links and
// created 0600; Windows: the temporary folder). The whole file is kept in
// memory as its list of lines; each line is flushed as it is written.
// When the list reaches 150,000 lines, the newest 100,000 are written to
// zrserver.log.new, which is flushed to the disk and then renamed over the
// log in one step, so a crash at any moment leaves either the old complete
// file or the new complete one. When that rewrite fails, the log turns
// itself off: pref_svr_log_on := 0, the page's switch shows off, and a
// message box says why.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zr {

inline constexpr size_t kServerLogRotateLines = 150000;
inline constexpr size_t kServerLogKeepLines = 100000;
inline constexpr const char* kServerLogFileName = "zrserver.log";
inline constexpr const char* kWriteToLogFileCommand = "write_to_log_file";

// Any thread. False (nothing shown or posted) when the log is off.
bool WriteServerLog(std::string_view message);

// UI thread only. operation: "flush", "write" (text: one formatted line),
// "close", "delete" or "open"; anything else does nothing.
void ServerLogFileOp(std::string_view operation, std::string_view text = {});

// Any thread.
bool ServerLogIsOpen();
size_t ServerLogLineCount();

// The log file's path ("" when its folder cannot be made).
std::string ServerLogPath();

// The message with bytes below 0x20 and 0x7F written as \xNN.
std::string EscapeLogText(std::string_view message);

// "[%m/%d %T] " + EscapeLogText(message) + "\n" with the local time.
std::string FormatServerLogLine(std::string_view message);

// Tests: the folder (with its trailing separator) used instead of
// os::ServerLogFolder(); "" goes back to it. Closes an open log first.
void SetServerLogFolderForTest(const std::string& folder);

}  // namespace zr
