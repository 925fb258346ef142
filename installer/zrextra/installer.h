// zrextra, the adapter installer: installs ("/d"), removes ("/u") or probes
// ("/t") the zreth virtual Ethernet adapter and tells its caller the outcome
// through the exit code alone.
//
// How an install goes (InstallAdapter): when a present device with the
// hardware id "zreth" is already there it is reused, else a root-enumerated
// device of the Net class is created with that hardware id; the driver of
// the package (INF) is installed for it; then the adapter's MacAddress value,
// which the driver writes at its first start, is polled for a few seconds.
// Without it the code says what is wrong: 1000 + P when the control device
// opens, 11000 + P when it does not, P being the devnode problem of the first
// adapter. Every failure of "/d" after the version check is reported once to
// the cloud service (GET /dev/install.php?err=t<code>); the report's own
// failure changes nothing. "/u" first asks a running main program to end
// ("close 2"), waits a second, then removes the first adapter.
//
// Adapters are recognised by their hardware id "zreth" (exact, without
// regard to case); a device whose hardware ids cannot be read is passed over.
//
// Everything the installer asks of the system goes through InstallerEnv
// (devices, the MacAddress lookup, the control device, the running program,
// the report, the clock), so the rules here run against fakes in tests.
// One thread; one run performs one command and returns its exit code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zr/os/device_setup.h"

namespace zr::installer {

inline constexpr char kHardwareId[] = "zreth";

// Exit codes (an outside contract: the product's setup reads them). Besides
// these, "/d" ends with the Win32 error of a failed step.
inline constexpr uint32_t kExitOk = 0;
inline constexpr uint32_t kExitRebootNeeded = 11;
inline constexpr uint32_t kExitNoSigning = 30;
inline constexpr uint32_t kExitNoMacBase = 1000;
inline constexpr uint32_t kExitNoDeviceBase = 11000;

// How long an install waits for the adapter's MacAddress, and how often it looks.
inline constexpr uint32_t kMacWaitMs = 5000;
inline constexpr uint32_t kMacPollMs = 250;
// The wait after asking a running program to close.
inline constexpr uint32_t kCloseWaitMs = 1000;

enum class Command { kNone, kInstall, kUninstall, kTest, kHelp };

// The whole argument text compared, without regard to case, with "/d", "/u"
// and "/t"; "--help", "-h" and "/?" ask for the usage; anything else is kNone.
Command ParseCommand(std::string_view text);

inline constexpr char kUsage[] =
    "usage: zrextra /d | /u | /t\n"
    "  /d  install the Zorvane Network Adapter (exit code 0 when it is ready)\n"
    "  /u  close a running Zorvane and remove the adapter (exit code 0)\n"
    "  /t  look for the adapter and its control device (exit code 0)\n";

class InstallerEnv {
 public:
  virtual ~InstallerEnv() = default;
  virtual os::DeviceSetup& Devices() = 0;
  virtual bool DriverSigningSupported() = 0;
  // The adapter's MacAddress value exists.
  virtual bool AdapterMacFound() = 0;
  // \\.\ZRETH opens (it is closed again at once).
  virtual bool ControlDeviceOpens() = 0;
  // A running main program was asked to end.
  virtual bool AskProgramToClose() = 0;
  // One install-error report; failures are the env's to swallow.
  virtual void ReportInstallError(uint32_t code) = 0;
  virtual void SleepMs(uint32_t ms) = 0;
  // A progress or diagnostic line for whoever watches.
  virtual void Say(const std::string& line) = 0;
};

// True when one of the hardware ids is "zreth".
bool IsAdapter(const os::PresentDevice& device);

// The install steps; the exit code of "/d" for them.
uint32_t InstallAdapter(InstallerEnv& env, const std::string& inf_path);

// The first present adapter of the class: its problem number, or 1 when it
// has none; removed first with `remove`. 0 when there is none.
uint32_t FindOrRemoveAdapter(InstallerEnv& env, const std::string& class_guid, bool remove);

// Runs one command; the exit code. `inf_path` is the package's INF.
uint32_t RunCommand(InstallerEnv& env, Command command, std::string_view text, const std::string& inf_path);

// The report's address on the cloud host: /dev/install.php?err=t<code>, the
// code printed as a signed 32-bit decimal number.
std::string InstallReportUrl(const std::string& cloud_host, uint32_t code);

}  // namespace zr::installer
