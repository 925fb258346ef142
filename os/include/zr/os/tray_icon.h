// The tray icon of the process: one icon (id 16) with its tip and balloons.
//
// Windows: Shell_NotifyIconW for the hub window, the icons from the
// program's resources, balloons without sound that respect quiet time.
// Linux: the state is kept (icon, tip) and every call is written to the
// standard error as "zorvane: tray <add|modify|delete> icon=<n> tip=<...>
// [balloon=<title>: <text>]"; a balloon is shown as a desktop notification
// when notify-send is installed (and $ZORVANE_NOTIFY is not "none").
// Any thread; the caller serialises the calls (the tray lock).
#pragma once

#include <memory>
#include <string>

namespace zr::os {

enum class TrayIconAction { kAdd, kModify, kDelete };

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // icon: resource number, 0 for none; an empty title means no balloon.
  virtual void Notify(TrayIconAction action, int icon, const std::string& tip, const std::string& balloon_title,
                      const std::string& balloon_text) = 0;
};

std::unique_ptr<TrayIcon> CreateTrayIcon();

}  // namespace zr::os
