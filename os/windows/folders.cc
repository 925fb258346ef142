// The shell's folders on Windows (see folders.h): the local application
// data folder from the shell (CSIDL_LOCAL_APPDATA), the temporary path, and
// a runtime folder below it.
#include "zr/os/folders.h"

#include <windows.h>
// shlobj.h needs the types of windows.h first.
#include <shlobj.h>

#include "wide_text.h"

namespace zr::os {

std::string LocalAppDataDir() {
  wchar_t path[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path) != S_OK) return ".";
  return win::Narrow(path);
}

std::string TempFolder() {
  char buf[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathA(sizeof buf, buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string(".\\");
}

std::string RuntimeDir() {
  const std::string dir = TempFolder() + "Zorvane";
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

char PathSeparator() { return '\\'; }

}  // namespace zr::os
