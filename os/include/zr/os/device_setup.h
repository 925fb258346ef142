// Device installation for the adapter installer: root-enumerated devices of
// a device class, their driver, their devnode problem and their removal.
//
// Windows: SetupAPI, newdev and cfgmgr32 (SetupDiCreateDeviceInfoList and
// friends, UpdateDriverForPlugAndPlayDevicesW, CM_Get_DevNode_Status), each
// DLL loaded by its full path in the system directory, never by bare name.
//
// Linux stand-in: the device tree lives in the file-backed registry as it
// does on Windows: a devnode is the key
// HKLM\SYSTEM\CurrentControlSet\Enum\ROOT\<DEVICE ID>\NNNN (ClassGUID, HardwareID as a multi-string, Driver
// naming its Net-class key, and two stand-in values: Interface, the
// persistent TAP device that is the adapter's wire, and HostPid). Creating a
// device makes the devnode key and the persistent TAP; installing the driver
// writes the Net-class key (ComponentId, DriverDesc) and starts the driver
// package's driver host (zreth_host beside the INF) on the TAP, as Windows
// loads a driver; removing a device stops the host and deletes the TAP and
// both keys. The problem number is worked out when asked: no driver key is
// "failed install" (28), a driver host that does not run is "failed start"
// (10), a running one is no problem (0).
//
// One DeviceSetup is used by one thread; results are Win32 error numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zr::os {

inline constexpr char kNetClassGuid[] = "{4d36e972-e325-11ce-bfc1-08002be10318}";

// Devnode problem numbers (CM_PROB_*).
inline constexpr uint32_t kDevProblemFailedStart = 10;
inline constexpr uint32_t kDevProblemFailedInstall = 28;

// Error numbers the backends give besides the ordinary Win32 ones.
inline constexpr uint32_t kSetupErrorNoSuchDevinst = 0xE000020B;  // ERROR_NO_SUCH_DEVINST
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorModNotFound = 126;

// One present device of a listing.
struct PresentDevice {
  std::vector<std::string> hardware_ids;  // the HardwareID multi-string, UTF-8
  uint32_t problem = 0;                   // devnode problem number, 0 when none or unreadable
};

class DeviceSetup {
 public:
  virtual ~DeviceSetup() = default;

  // The present devices of a class (a GUID text; "" lists every class), in
  // enumeration order. A device whose hardware ids cannot be read is left
  // out; the others still come. Replaces the previous listing.
  virtual uint32_t ListPresent(const std::string& class_guid, std::vector<PresentDevice>* out) = 0;
  // Removes (DIF_REMOVE) the device at `index` of the last listing.
  virtual uint32_t RemoveListed(size_t index) = 0;

  // Creates a root-enumerated device of the class with the device id and a
  // generated instance id, sets its hardware id (one-entry multi-string) and
  // registers it. The device is kept for RemoveCreated.
  virtual uint32_t CreateDevice(const std::string& class_guid, const std::string& device_id,
                                const std::string& hardware_id) = 0;
  // Removes the device CreateDevice made (nothing when none).
  virtual void RemoveCreated() = 0;

  // Installs the driver of the INF for every device with the hardware id,
  // forcing it over any installed one. *reboot says Windows needs a restart.
  virtual uint32_t UpdateDriver(const std::string& hardware_id, const std::string& inf_path, bool* reboot) = 0;
};

// The backend of this system. Never null.
std::unique_ptr<DeviceSetup> OpenDeviceSetup();

// Whether Windows can check the driver package's signature: Windows 6.2 or
// later, or an older one whose system wintrust.dll exports
// CryptCATAdminAcquireContext2. Always true on Linux.
bool DriverSigningSupported();

// The path of the driver package's INF: `dir`, then the folder "zreth" and
// "zreth.inf", with this system's separator.
std::string DriverPackageInf(const std::string& dir);

// Asks a running main program to end (the hub window's WM_CLOSE with wParam
// 2 on Windows; the line "close 2" on its single-instance socket on Linux).
// True when one was there and took the request.
bool AskRunningProgramToClose();

}  // namespace zr::os
