// See start_values.h.
#include "shell/frame/start_values.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "engine/core/text.h"
#include "zr/os/folders.h"

namespace zr {

// Turns what the OS layer reports into the values start-up needs. ComputeAppIdentity maps the
// version query to an OS code and keeps the default device name when the computer name is empty.
// The folder functions build on each other, html below the archive root, and DeleteHtmlFolderOnce
// removes that folder at most once per process.
int OsCodeFromVersion(const os::OsVersion& v) {
  if (!v.ok) return 0;
  if (v.platform == 1) {  // Windows 9x
    if (v.major > 4) return 13;
    if (v.major < 4 || v.minor == 0) return 11;
    if (v.minor < 90) return 12;
    return 13;
  }
  if (v.platform != 2) return 0;
  if (v.major == 5 && v.minor == 0) return 14;
  if (v.major == 6 && v.minor == 0) return 16;
  if (v.major == 6 && v.minor == 1) return 7;
  // For 6.2 current_major decides: 6.2 with current_major 10 gives 10, with 6 it gives 8.
  if (v.major == 6 && v.minor == 2) return v.current_major >= 10 ? 10 : 8;
  return 0;
}

AppIdentity ComputeAppIdentity() {
  AppIdentity id;
  id.os_code = OsCodeFromVersion(os::QueryOsVersion());
  id.os_name = "Windows";
  id.machine_guid = os::MachineGuidText();
  const std::string name = os::ComputerNameUtf8();
  if (!name.empty()) id.device_name = TruncateUtf8(name);
  return id;
}

std::string ArchiveRootFolder() { return os::LocalAppDataDir() + os::PathSeparator() + "Zorvane"; }

std::string HtmlFolderPath() { return ArchiveRootFolder() + os::PathSeparator() + "html"; }

bool DeleteHtmlFolderOnce(const std::string& path) {
  static std::atomic<bool> done{false};
  // The empty test comes first, so an empty path does not use up the single attempt; a removal
  // that fails does.
  if (path.empty() || done.exchange(true)) return false;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

}  // namespace zr
