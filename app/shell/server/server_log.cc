// The server log (see server_log.h for the threads and the file's rules).
#include "shell/server/server_log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

#include "engine/core/text.h"
#include "engine/store/prefs.h"
#include "shell/frame/hub.h"
#include "shell/page/page_calls.h"
#include "zr/os/log_file.h"

namespace zr {

namespace {

// A log line goes through two halves: the calling thread formats it and posts it, and the UI
// thread later appends it to the file and to an in-memory copy of that file. Rotation writes from
// this copy, so the file is read back only when the log is opened. The open flag and the count
// mirror the UI thread's stream and list for threads that must not touch either, which is why
// Publish has to follow each change of the list. Opening and deleting both pass through CloseFile
// first, so they start from an empty list.
struct LogState {
  // UI thread only.
  std::FILE* file = nullptr;
  std::deque<std::string> lines;
  // Read by every writer.
  std::atomic<bool> open{false};
  std::atomic<size_t> count{0};
  std::mutex folder_lock;
  std::string folder_override;
};

LogState& State() {
  static auto* state = new LogState;  // never destroyed: writers may post during exit
  return *state;
}

void Publish(LogState& s) { s.count.store(s.lines.size()); }

void CloseFile(LogState& s) {
  // The flag falls before the stream is closed, so writers on other threads stop posting as early
  // as possible.
  s.open.store(false);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.lines.clear();
  Publish(s);
}

bool WriteAll(std::FILE* f, const std::string& text) {
  return text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size();
}

// The rewrite failed: the log is off and the user is told.
void TurnOffAfterFailure(LogState& s) {
  CloseFile(s);
  SetPrefInt(keys::pref_svr_log_on, 0);
  PageSetActiveButton("svr_btn_log_off");
  PageSetText("svr_txt_log_counter", "0 lines");
  ShowMessageAsync("The server log file could not be rewritten. Logging is turned off.");
}

// Keeps the newest kServerLogKeepLines: written whole to a new file, which
// then replaces the log in one step.
void Rotate(LogState& s) {
  const std::string path = ServerLogPath();
  const std::string next = path + ".new";
  std::FILE* out = path.empty() ? nullptr : os::OpenLogFile(next, os::LogOpen::kCreateNew);
  if (!out) {
    TurnOffAfterFailure(s);
    return;
  }
  // Rotate runs only once the list has reached kServerLogRotateLines, so this cannot wrap below
  // zero. With exactly 150,000 lines, drop is 50,000 and the elements 50,000 to 149,999 are kept.
  const size_t drop = s.lines.size() - kServerLogKeepLines;
  bool ok = true;
  for (size_t i = drop; ok && i < s.lines.size(); ++i) ok = WriteAll(out, s.lines[i]);
  // The call stands left of && here and in the next line so that it runs even after a failed
  // write; the stream has to be closed before the new file is removed or renamed.
  ok = os::SyncLogFile(out) && ok;
  ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    std::remove(next.c_str());
    TurnOffAfterFailure(s);
    return;
  }
  // The old file is complete until the rename; it is closed first because
  // Windows does not replace an open file.
  std::fclose(s.file);
  // Cleared at once, because the failure paths below reach CloseFile, which would otherwise close
  // the same stream a second time.
  s.file = nullptr;
  if (!os::ReplaceLogFile(next, path)) {
    std::remove(next.c_str());
    TurnOffAfterFailure(s);
    return;
  }
  s.file = os::OpenLogFile(path, os::LogOpen::kAppendRead);
  if (!s.file) {
    TurnOffAfterFailure(s);
    return;
  }
  s.lines.erase(s.lines.begin(), s.lines.begin() + static_cast<std::ptrdiff_t>(drop));
  Publish(s);
}

void OpenLog(LogState& s) {
  const std::string path = ServerLogPath();
  std::FILE* f = path.empty() ? nullptr : os::OpenLogFile(path, os::LogOpen::kAppendRead);
  if (!f) return;
  std::rewind(f);
  // fgets takes at most 511 bytes at a time, so a 600-byte line becomes two list elements, of 511
  // and 89 bytes, and counts as two.
  char piece[512];
  while (std::fgets(piece, sizeof piece, f) && piece[0] != '\0') s.lines.emplace_back(piece);
  // Reading and writing a stream in turn needs a positioning call between.
  std::fseek(f, 0, SEEK_END);
  s.file = f;
  Publish(s);
  // Set last, so a writer that sees the log open also sees the count of the lines just loaded.
  s.open.store(true);
}

}  // namespace

std::string EscapeLogText(std::string_view message) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (char ch : message) {
    // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a
    // control byte. As unsigned it is copied unchanged, while a newline, 0x0A, becomes \x0A.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string FormatServerLogLine(std::string_view message) {
  char stamp[32] = "";
  std::tm local{};
  if (os::LocalTimeNow(&local)) std::strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S", &local);
  return "[" + std::string(stamp) + "] " + EscapeLogText(message) + "\n";
}

bool WriteServerLog(std::string_view message) {
  LogState& s = State();
  if (!s.open.load()) return false;
  // The new line is not in the list yet, hence the one added: with 41 lines stored the page shows
  // 42. Lines still waiting in the queue are not counted.
  PageSetText("svr_txt_log_counter", FormatString("%d lines", static_cast<int>(s.count.load() + 1)));
  return PostAppCommand(kWriteToLogFileCommand, FormatServerLogLine(message));
}

void ServerLogFileOp(std::string_view operation, std::string_view text) {
  LogState& s = State();
  if (operation == "flush") {
    if (s.file) std::fflush(s.file);
    return;
  }
  if (operation == "write") {
    if (!s.file) return;
    WriteAll(s.file, std::string(text));
    std::fflush(s.file);
    s.lines.emplace_back(text);
    Publish(s);
    if (s.lines.size() >= kServerLogRotateLines) Rotate(s);
    return;
  }
  // Tested before CloseFile, so an unknown operation leaves an open log open.
  if (operation != "close" && operation != "delete" && operation != "open") return;
  CloseFile(s);
  if (operation == "delete") {
    const std::string path = ServerLogPath();
    if (std::FILE* f = path.empty() ? nullptr : os::OpenLogFile(path, os::LogOpen::kTruncate)) std::fclose(f);
  } else if (operation == "open") {
    OpenLog(s);
  }
}

bool ServerLogIsOpen() { return State().open.load(); }
size_t ServerLogLineCount() { return State().count.load(); }

std::string ServerLogPath() {
  LogState& s = State();
  std::string folder;
  {
    std::lock_guard<std::mutex> g(s.folder_lock);
    folder = s.folder_override;
  }
  if (folder.empty()) folder = os::ServerLogFolder();
  return folder.empty() ? "" : folder + kServerLogFileName;
}

void SetServerLogFolderForTest(const std::string& folder) {
  ServerLogFileOp("close");
  LogState& s = State();
  std::lock_guard<std::mutex> g(s.folder_lock);
  s.folder_override = folder;
}

}  // namespace zr
