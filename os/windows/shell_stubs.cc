// Windows backends of the shell's OS interfaces that are still stand-ins:
// they compile and answer safely (no window, no tray, no logon) until the
// Win32 forms (hub window, WebBrowser host, Shell_NotifyIconW, CredUI and
// LogonUserW) replace them.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <cstdlib>

#include "zr/os/folders.h"
#include "zr/os/instance.h"
#include "zr/os/logon.h"
#include "zr/os/machine.h"
#include "zr/os/shell_open.h"
#include "zr/os/tray_icon.h"
#include "zr/os/ui_archive.h"
#include "zr/os/ui_loop.h"
#include "zr/os/web_view.h"

namespace zr::os {

std::string LocalAppDataDir() {
  const char* v = std::getenv("LOCALAPPDATA");
  return v && *v ? v : ".";
}

std::string TempFolder() {
  char buf[MAX_PATH + 1] = {};
  DWORD n = GetTempPathA(sizeof buf, buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string(".\\");
}

std::string RuntimeDir() { return TempFolder() + "Zorvane"; }

char PathSeparator() { return '\\'; }

namespace {

class MutexInstanceLock final : public InstanceLock {
 public:
  explicit MutexInstanceLock(HANDLE mutex) : mutex_(mutex) {}
  ~MutexInstanceLock() override { CloseHandle(mutex_); }
  bool Listen(std::function<void(std::string_view)>) override { return true; }

 private:
  HANDLE mutex_;
};

class NoTrayIcon final : public TrayIcon {
 public:
  void Notify(TrayIconAction, int, const std::string&, const std::string&, const std::string&) override {}
};

}  // namespace

InstanceResult AcquireInstanceLock(std::unique_ptr<InstanceLock>* lock, std::string* error) {
  HANDLE m = CreateMutexW(nullptr, TRUE, L"Local\\Zorvane_instance");
  if (!m) {
    if (error) *error = "cannot create the instance mutex";
    return InstanceResult::kError;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(m);
    return InstanceResult::kOtherRuns;
  }
  *lock = std::make_unique<MutexInstanceLock>(m);
  return InstanceResult::kFirst;
}

bool SendInstanceCommand(std::string_view) { return false; }

std::unique_ptr<UiLoop> CreateUiLoop(size_t limit) { return CreateQueueUiLoop(limit); }

std::unique_ptr<WebView> CreateWebView(UiLoop*, const WebViewOptions&, WebViewCallbacks, std::string* error) {
  if (error) *error = "the web view is not built into this program";
  return nullptr;
}

int WorkAreaHeight() {
  RECT r{};
  if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return r.bottom - r.top;
  return 1040;
}

std::unique_ptr<TrayIcon> CreateTrayIcon() { return std::make_unique<NoTrayIcon>(); }

LogonResult CheckLogon(std::string_view, std::string_view, std::string_view) { return LogonResult{}; }

bool OpenUrl(std::string_view url) {
  if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://") return false;
  std::string u(url);
  return reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", u.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
}

bool OpenShare(std::string_view host) {
  std::string param = "\\\\" + std::string(host);
  return reinterpret_cast<INT_PTR>(
             ShellExecuteA(nullptr, "open", "EXPLORER.EXE", param.c_str(), nullptr, SW_SHOWNORMAL)) > 32;
}

bool OpenFile(std::string_view path) {
  std::string p(path);
  return reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", p.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
}

OsVersion QueryOsVersion() { return OsVersion{}; }

std::string MachineGuidText() { return ""; }

std::string ComputerNameUtf8() { return ""; }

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
