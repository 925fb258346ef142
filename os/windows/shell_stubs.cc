// Small Windows backends of the shell's OS interfaces: the work area,
// ShellExecuteW for addresses (http and https only), shares and files, and
// the UI archive resource.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <cstdlib>

#include "wide_text.h"

#include "zr/os/shell_open.h"
#include "zr/os/ui_archive.h"
#include "zr/os/web_view.h"

namespace zr::os {

int WorkAreaHeight() {
  RECT r{};
  if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return r.bottom - r.top;
  return 1040;
}

namespace {

bool ShellOpen(const std::wstring& file, const wchar_t* parameters) {
  return reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", file.c_str(), parameters, nullptr, SW_SHOWNORMAL)) >
         32;
}

}  // namespace

bool OpenUrl(std::string_view url) {
  if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://") return false;
  return ShellOpen(win::Widen(url), nullptr);
}

bool OpenShare(std::string_view host) {
  const std::wstring param = L"\\\\" + win::Widen(host);
  return ShellOpen(L"EXPLORER.EXE", param.c_str());
}

bool OpenFile(std::string_view path) { return ShellOpen(win::Widen(path), nullptr); }

ArchiveBytes UiArchiveBytes() {
  HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(111), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (!res) return {};
  HGLOBAL data = LoadResource(nullptr, res);
  if (!data) return {};
  ArchiveBytes bytes;
  bytes.data = static_cast<const uint8_t*>(LockResource(data));
  bytes.size = bytes.data ? SizeofResource(nullptr, res) : 0;
  return bytes;
}

}  // namespace zr::os
