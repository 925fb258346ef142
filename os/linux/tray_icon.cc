// The tray on Linux (see tray_icon.h): no tray area to draw in, so the state
// is written to the standard error and balloons become desktop notifications.
#include "zr/os/tray_icon.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "spawn.h"

namespace zr::os {

namespace {

class LinuxTrayIcon final : public TrayIcon {
 public:
  void Notify(TrayIconAction action, int icon, const std::string& tip, const std::string& balloon_title,
              const std::string& balloon_text) override {
    const char* name = action == TrayIconAction::kAdd ? "add" : action == TrayIconAction::kModify ? "modify" : "delete";
    std::string line = std::string("zorvane: tray ") + name + " icon=" + std::to_string(icon) + " tip=" + tip;
    if (!balloon_title.empty()) line += " balloon=" + balloon_title + ": " + balloon_text;
    std::fprintf(stderr, "%s\n", line.c_str());
    if (balloon_title.empty()) return;
    const char* notify = std::getenv("ZORVANE_NOTIFY");
    if (notify && std::string(notify) == "none") return;
    if (FindProgram("notify-send").empty()) return;
    SpawnDetached({"notify-send", "--app-name=Zorvane", balloon_title, balloon_text}, true);
  }
};

}  // namespace

std::unique_ptr<TrayIcon> CreateTrayIcon() { return std::make_unique<LinuxTrayIcon>(); }

}  // namespace zr::os
