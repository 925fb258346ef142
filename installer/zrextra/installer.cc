// The installer's rules over InstallerEnv (see installer.h).
#include "installer/zrextra/installer.h"

#include <vector>

namespace zr::installer {
namespace {

// Turns a command into device operations and one exit code. RunCommand dispatches: the install
// path runs InstallAdapter, while uninstall and test go through FindOrRemoveAdapter, which
// InstallAdapter also calls to diagnose a missing MAC address. Both take a fresh listing of
// present devices and pick the first one that IsAdapter accepts, so no device state is kept
// between steps. Only the install path gives a non-zero result; the other commands tell their
// outcome through Say.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Equal lengths keep b[i] in range below; only ASCII letters are folded.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first present adapter of the listing, or -1.
long FirstAdapter(const std::vector<os::PresentDevice>& devices) {
  for (size_t i = 0; i < devices.size(); ++i) {
    if (IsAdapter(devices[i])) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

Command ParseCommand(std::string_view text) {
  if (EqualsNoCase(text, "/d")) return Command::kInstall;
  if (EqualsNoCase(text, "/u")) return Command::kUninstall;
  if (EqualsNoCase(text, "/t")) return Command::kTest;
  // Unlike the three commands, these must match exactly: "-H" yields kNone.
  if (text == "--help" || text == "-h" || text == "/?") return Command::kHelp;
  return Command::kNone;
}

bool IsAdapter(const os::PresentDevice& device) {
  for (const auto& id : device.hardware_ids) {
    if (EqualsNoCase(id, kHardwareId)) return true;
  }
  return false;
}

uint32_t FindOrRemoveAdapter(InstallerEnv& env, const std::string& class_guid, bool remove) {
  std::vector<os::PresentDevice> devices;
  // A failed listing gives 0, the same answer as no adapter.
  if (env.Devices().ListPresent(class_guid, &devices) != 0) return 0;
  const long at = FirstAdapter(devices);
  if (at < 0) return 0;
  // Read before the removal, so the result describes the adapter as it was found.
  const uint32_t problem = devices[static_cast<size_t>(at)].problem;
  if (remove) {
    env.Say("removing the adapter");
    // The index is a position in the listing just taken. A failed removal is only announced; the
    // caller still gets a non-zero "found" result.
    if (uint32_t e = env.Devices().RemoveListed(static_cast<size_t>(at)); e != 0) {
      env.Say("the adapter could not be removed (error " + std::to_string(e) + ")");
    }
  }
  return problem == 0 ? 1 : problem;
}

uint32_t InstallAdapter(InstallerEnv& env, const std::string& inf_path) {
  os::DeviceSetup& devices = env.Devices();
  // An adapter that is already there is reused: a second install must not
  // leave a second adapter behind.
  std::vector<os::PresentDevice> present;
  // A listing that fails counts as no adapter, so a device is created.
  const bool reuse = devices.ListPresent(os::kNetClassGuid, &present) == 0 && FirstAdapter(present) >= 0;
  if (reuse) {
    env.Say("the adapter is already there; installing its driver again");
  } else {
    env.Say("creating the adapter device");
    if (uint32_t e = devices.CreateDevice(os::kNetClassGuid, kHardwareId, kHardwareId); e != 0) return e;
  }
  env.Say("installing the driver from " + inf_path);
  bool reboot = false;
  if (uint32_t e = devices.UpdateDriver(kHardwareId, inf_path, &reboot); e != 0) {
    // No half-installed device stays behind from this run.
    if (!reuse) devices.RemoveCreated();
    return e;
  }
  // Returns before the MAC address is polled; being non-zero, this code is also reported by
  // RunCommand.
  if (reboot) return kExitRebootNeeded;

  // The driver writes the MacAddress at its first start, which may take a
  // moment after the install returns.
  env.Say("waiting for the adapter's MAC address");
  // Looks before testing the limit, so the last sleep is still followed by a look: at 0, 250, ...
  // 5000 ms, 21 looks and 20 sleeps.
  for (uint32_t waited = 0;; waited += kMacPollMs) {
    if (env.AdapterMacFound()) return kExitOk;
    if (waited >= kMacWaitMs) break;
    env.SleepMs(kMacPollMs);
  }
  const uint32_t problem = FindOrRemoveAdapter(env, os::kNetClassGuid, false);
  // A listed adapter without a problem adds 1, so 1001 means it is healthy and the control device
  // opens; 1000 means no adapter was found. Problem 28 with no control device gives 11028.
  return (env.ControlDeviceOpens() ? kExitNoMacBase : kExitNoDeviceBase) + problem;
}

uint32_t RunCommand(InstallerEnv& env, Command command, std::string_view text, const std::string& inf_path) {
  switch (command) {
    case Command::kInstall: {
      if (!env.DriverSigningSupported()) {
        env.Say("this Windows cannot check the driver's signature");
        return kExitNoSigning;
      }
      const uint32_t code = InstallAdapter(env, inf_path);
      if (code != kExitOk) {
        env.Say("the install ended with " + std::to_string(code) + "; reporting it");
        env.ReportInstallError(code);
      } else {
        env.Say("the adapter is installed");
      }
      return code;
    }
    case Command::kUninstall:
      if (env.AskProgramToClose()) {
        env.Say("asked the running Zorvane to close");
        env.SleepMs(kCloseWaitMs);
      }
      if (FindOrRemoveAdapter(env, os::kNetClassGuid, true) == 0) env.Say("no adapter to remove");
      return kExitOk;
    case Command::kTest: {
      const uint32_t problem = FindOrRemoveAdapter(env, os::kNetClassGuid, false);
      const bool opens = env.ControlDeviceOpens();
      env.Say(problem == 0 ? "no adapter" : "adapter found (P = " + std::to_string(problem) + ")");
      env.Say(opens ? "the control device opens" : "the control device does not open");
      return kExitOk;
    }
    case Command::kHelp:
      env.Say(kUsage);
      return kExitOk;
    case Command::kNone:
      break;
  }
  env.Say("nothing to do for the command line \"" + std::string(text) + "\"");
  env.Say(kUsage);
  return kExitOk;
}

std::string InstallReportUrl(const std::string& cloud_host, uint32_t code) {
  // Codes from 0x80000000 up print as negative: 0xE0000203 becomes "err=t-536870397", while 11001
  // stays "err=t11001".
  return "https://" + cloud_host + "/dev/install.php?err=t" + std::to_string(static_cast<int32_t>(code));
}

}  // namespace zr::installer
