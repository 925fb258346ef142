// The server log's folder and file on Windows (see zr/os/log_file.h): the
// user's temporary folder, _wfopen streams, MoveFileEx for the replacement.
#include <windows.h>
// After windows.h:
#include <io.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "zr/os/log_file.h"

namespace zr::os {

namespace {

// Takes and returns paths as UTF-8 and turns them into UTF-16 just before a system call, so a
// temporary folder under a non-ASCII user name still works. The calls share no state: the folder
// feeds paths to the opener, whose stream the sync call pushes to disk, and the replacement works
// on paths alone. Failure comes back as an empty string, null or false.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return L"";
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return "";
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string ServerLogFolder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  // On success the count leaves out the terminator; for a short buffer it is the size needed, so
  // above MAX_PATH the buffer holds no path.
  if (n == 0 || n > MAX_PATH) return "";
  return Narrow(std::wstring(buffer, n));
}

std::FILE* OpenLogFile(const std::string& path, LogOpen mode) {
  const std::wstring wide = Widen(path);
  switch (mode) {
    case LogOpen::kAppendRead:
      return _wfopen(wide.c_str(), L"a+");
    case LogOpen::kTruncate:
      return _wfopen(wide.c_str(), L"w");
    case LogOpen::kCreateNew:
      // The result is ignored because a file that does not exist yet is no failure.
      DeleteFileW(wide.c_str());
      return _wfopen(wide.c_str(), L"w");
  }
  return nullptr;
}

bool SyncLogFile(std::FILE* file) {
  // Order matters: fflush empties the C runtime's buffer into the system, and only then can
  // _commit force it to disk.
  if (!file || std::fflush(file) != 0) return false;
  return _commit(_fileno(file)) == 0;
}

bool LocalTimeNow(std::tm* out) {
  const std::time_t now = std::time(nullptr);
  return localtime_s(out, &now) == 0;
}

bool ReplaceLogFile(const std::string& from, const std::string& to) {
  return MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace zr::os
