// The process-wide identity values, written once at start-up before the
// page exists and only read afterwards: the OS code and name sent with cloud
// requests, the machine GUID text (source of the hardware id) and the device
// name shown on both pages.
#pragma once

#include <cstdint>
#include <string>

namespace zr {

struct AppIdentity {
  int32_t os_code = 0;
  std::string os_name = "Windows";
  std::string machine_guid;                     // "" when unreadable
  std::string device_name = "Zorvane Windows";  // under 64 bytes
};

const AppIdentity& GetAppIdentity();
// Start-up only (and tests).
void SetAppIdentity(AppIdentity identity);

}  // namespace zr
