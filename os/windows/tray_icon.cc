// The tray icon on Windows (see tray_icon.h): Shell_NotifyIconW for the hub
// window, uID 16, callback message 0x8064 (the hub turns clicks into
// "show"). Each call fills a zeroed NOTIFYICONDATAW of the full size: the
// icon (loaded from the program's resources at the small-icon size; the one
// it replaces is destroyed after the call), the tip cut to 127 characters,
// and for a balloon the title cut to 63 and the text to 255 characters,
// without sound and respecting quiet time. The caller decides whether a
// balloon is shown and serialises the calls.
#include "zr/os/tray_icon.h"

#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <cwchar>

#include "hub_window.h"
#include "wide_text.h"

namespace zr::os {
namespace {

// The full structure, as the shell of Vista and later takes it.
static_assert(sizeof(NOTIFYICONDATAW) == (sizeof(void*) == 8 ? 976 : 956), "NOTIFYICONDATAW is the full size");

// Copies at most `limit` UTF-16 units, never half a surrogate pair.
template <size_t N>
void CopyCut(wchar_t (&field)[N], const std::string& text, size_t limit) {
  std::wstring w = win::Widen(text);
  if (w.size() > limit) {
    w.resize(limit);
    if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
  }
  wmemcpy(field, w.c_str(), w.size());
  field[w.size()] = L'\0';
}

class ShellTrayIcon final : public TrayIcon {
 public:
  ~ShellTrayIcon() override {
    if (icon_ != nullptr) DestroyIcon(icon_);
  }

  void Notify(TrayIconAction action, int icon, const std::string& tip, const std::string& balloon_title,
              const std::string& balloon_text) override {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = win::HubWindow();
    data.uID = win::kTrayIconId;
    data.uFlags = NIF_MESSAGE;
    data.uCallbackMessage = win::kTrayCallback;
    data.dwInfoFlags = NIIF_NOSOUND | NIIF_RESPECT_QUIET_TIME;
    HICON loaded = nullptr;
    if (icon != 0 && action != TrayIconAction::kDelete) {
      loaded = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
      if (loaded != nullptr) {
        data.uFlags |= NIF_ICON;
        data.hIcon = loaded;
      }
    }
    if (!tip.empty()) {
      CopyCut(data.szTip, tip, 127);
      data.uFlags |= NIF_TIP;
    }
    if (!balloon_title.empty()) {
      CopyCut(data.szInfoTitle, balloon_title, 63);
      CopyCut(data.szInfo, balloon_text, 255);
      data.uFlags |= NIF_INFO;
    }
    const DWORD message = action == TrayIconAction::kAdd      ? NIM_ADD
                          : action == TrayIconAction::kModify ? NIM_MODIFY
                                                              : NIM_DELETE;
    Shell_NotifyIconW(message, &data);  // the result is not acted upon
    if (action == TrayIconAction::kDelete || loaded != nullptr) {
      if (icon_ != nullptr) DestroyIcon(icon_);
      icon_ = loaded;
    }
  }

 private:
  HICON icon_ = nullptr;
};

}  // namespace

std::unique_ptr<TrayIcon> CreateTrayIcon() { return std::make_unique<ShellTrayIcon>(); }

}  // namespace zr::os
