// Facts about this machine that the program reports: the system version,
// the machine GUID and the computer name.
//
// Windows: the ANSI version query, CurrentMajorVersionNumber and MachineGuid
// from HKLM (64-bit view), GetComputerNameW. Linux: the file registry's HKLM
// values when set; else version 6.2 of NT with major version 10, the
// machine GUID made from /etc/machine-id as 8-4-4-4-12, and gethostname.
#pragma once

#include <string>

namespace zr::os {

struct OsVersion {
  bool ok = false;   // the query worked
  int platform = 2;  // 1 Windows 9x, 2 NT, other values: other platforms
  int major = 0;
  int minor = 0;
  int current_major = -1;  // CurrentMajorVersionNumber, -1 when unreadable
};

OsVersion QueryOsVersion();

// The machine GUID text; "" when unreadable.
std::string MachineGuidText();

// The computer name in UTF-8; "" when unreadable.
std::string ComputerNameUtf8();

}  // namespace zr::os
