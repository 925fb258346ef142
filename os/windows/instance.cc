// The single instance on Windows (see instance.h): a named mutex in the
// session's namespace; commands of later starts and of the installer are
// window messages. "show" is handled by the second start itself (the first
// instance's web view window is shown normally and brought to the
// foreground); "close 2" is WM_CLOSE with wParam 2 posted to the hub window,
// which the hub hands to the Listen handler (hub_window.h).
#include "zr/os/instance.h"

#include <windows.h>

#include <string>

#include "hub_window.h"

namespace zr::os {
namespace {

class MutexInstanceLock final : public InstanceLock {
 public:
  explicit MutexInstanceLock(HANDLE mutex) : mutex_(mutex) {}
  ~MutexInstanceLock() override {
    win::SetOutsideCommandHandler(nullptr);
    CloseHandle(mutex_);
  }
  bool Listen(std::function<void(std::string_view)> handler) override {
    win::SetOutsideCommandHandler(std::move(handler));
    return true;
  }

 private:
  HANDLE mutex_;
};

}  // namespace

InstanceResult AcquireInstanceLock(std::unique_ptr<InstanceLock>* lock, std::string* error) {
  HANDLE m = CreateMutexW(nullptr, TRUE, L"Local\\Zorvane_instance");
  if (!m) {
    if (error) *error = "cannot create the instance mutex (error " + std::to_string(GetLastError()) + ")";
    return InstanceResult::kError;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(m);
    return InstanceResult::kOtherRuns;
  }
  *lock = std::make_unique<MutexInstanceLock>(m);
  return InstanceResult::kFirst;
}

bool SendInstanceCommand(std::string_view command) {
  if (command == "show") {
    // The first instance may still be starting: look for its window a little while.
    for (int attempt = 0; attempt < 30; ++attempt) {
      if (HWND view = FindWindowW(win::kWebViewClass, nullptr)) {
        ShowWindow(view, SW_SHOWNORMAL);
        SetForegroundWindow(view);
        return true;
      }
      Sleep(100);
    }
    return false;
  }
  if (command == "close 2") {
    HWND hub = FindWindowW(win::kHubClass, nullptr);
    return hub != nullptr && PostMessageW(hub, WM_CLOSE, 2, 0) != FALSE;
  }
  return false;
}

}  // namespace zr::os
