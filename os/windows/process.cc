// Windows: the program's folder (GetModuleFileNameW), its command line as
// the system gives it (GetCommandLineW, program token dropped) and its exit
// status.
#include <windows.h>

#include <cwchar>

#include "zr/os/process.h"

namespace zr::os {

std::string ExecutableDir() {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(sizeof(buf) / sizeof(buf[0])));
  if (n == 0 || n >= sizeof(buf) / sizeof(buf[0])) return ".";
  std::wstring path(buf, n);
  size_t slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos) path.resize(slash);
  int len = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), out.data(), len, nullptr, nullptr);
  return out;
}

std::string CommandLineText(int, char**) {
  // The C runtime's rule for the program token: a quoted one ends at the
  // next quote, any other at the first blank; the blanks after it go too.
  const wchar_t* p = GetCommandLineW();
  if (p == nullptr) return "";
  if (*p == L'"') {
    ++p;
    while (*p != 0 && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p != 0 && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  const int wide = static_cast<int>(wcslen(p));
  if (wide == 0) return "";
  const int len = WideCharToMultiByte(CP_UTF8, 0, p, wide, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, p, wide, out.data(), len, nullptr, nullptr);
  return out;
}

int ExitStatusFor(uint32_t result) { return static_cast<int>(result); }

}  // namespace zr::os
