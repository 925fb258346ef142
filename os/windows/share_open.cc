// Windows backend of the share opener: ShellExecuteW "OPEN" of EXPLORER.EXE
// with "\\host" as its parameter, shown normally.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <string>

#include "zr/os/share_open.h"

namespace zr::os {
namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

bool OpenShareInExplorer(const std::string& host) {
  const std::wstring wide = Widen(host);
  if (wide.empty() || wide.find(L'\0') != std::wstring::npos) return false;
  const std::wstring parameter = L"\\\\" + wide;
  HINSTANCE r = ShellExecuteW(nullptr, L"OPEN", L"EXPLORER.EXE", parameter.c_str(), nullptr, SW_SHOWNORMAL);
  // ShellExecute reports success as a value above 32.
  return reinterpret_cast<INT_PTR>(r) > 32;
}

}  // namespace zr::os
