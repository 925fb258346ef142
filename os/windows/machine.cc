// Facts about this machine on Windows (see machine.h): the ANSI version
// query with its 148-byte structure, CurrentMajorVersionNumber and
// MachineGuid read in the 64-bit registry view, the computer name.
#include "zr/os/machine.h"

#include <windows.h>

#include "wide_text.h"

namespace zr::os {

// Asks Windows afresh on each call and caches nothing; a failed query shows as ok left unset or as
// an empty string. The version answer joins two sources, the version API and a registry value,
// while the GUID and the computer name have one source each.
static_assert(sizeof(OSVERSIONINFOA) == 148, "the ANSI version structure");

OsVersion QueryOsVersion() {
  OsVersion v;
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExA(&info)) return v;
#pragma GCC diagnostic pop
  // ok vouches for the API's numbers only; the registry part below may fail and leaves
  // current_major at its default. Without a manifest naming newer systems the API stops at 6.2, so
  // Windows 10 can give major 6, minor 2 and current_major 10.
  v.ok = true;
  v.platform = static_cast<int>(info.dwPlatformId);
  v.major = static_cast<int>(info.dwMajorVersion);
  v.minor = static_cast<int>(info.dwMinorVersion);
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (RegQueryValueExA(key, "CurrentMajorVersionNumber", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD) {
      v.current_major = static_cast<int>(value);
    }
    RegCloseKey(key);
  }
  return v;
}

std::string MachineGuidText() {
  HKEY key;
  // Without the 64-bit view a 32-bit process would be redirected to its own registry branch.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS) {
    return "";
  }
  char buf[256] = {};
  // One byte is held back so the zeroed buffer stays terminated even if the stored string is not.
  DWORD size = sizeof buf - 1;
  DWORD type = 0;
  std::string out;
  if (RegQueryValueExA(key, "MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    out.assign(buf, strnlen(buf, sizeof buf));
  }
  RegCloseKey(key);
  return out;
}

std::string ComputerNameUtf8() {
  wchar_t name[64] = {};
  DWORD size = 64;
  if (!GetComputerNameW(name, &size)) return "";
  return win::Narrow(std::wstring_view(name, size));
}

}  // namespace zr::os
