// Machine facts on Linux (see machine.h).
#include "zr/os/machine.h"

#include <unistd.h>

#include <cctype>
#include <fstream>

#include "zr/os/registry.h"

namespace zr::os {

namespace {

constexpr char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char kCryptographyKey[] = "SOFTWARE\\Microsoft\\Cryptography";

}  // namespace

// Platform, major and minor are fixed here; only current_major can vary, and it comes from the
// registry.
OsVersion QueryOsVersion() {
  OsVersion v;
  v.ok = true;
  v.platform = 2;
  v.major = 6;
  v.minor = 2;
  RegValue value;
  // Anything but a four-byte DWORD, a missing value included, falls back to 10.
  if (RegistryReadValue(RegRoot::kLocalMachine, kCurrentVersionKey, "CurrentMajorVersionNumber", &value, 8) == kRegOk &&
      value.type == kRegDword && value.data.size() == 4) {
    // The bytes are little-endian: 0B 00 00 00 gives 11. The top byte is widened to unsigned
    // before its shift, so a set high bit does not overflow an int.
    v.current_major = static_cast<int>(value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                       (static_cast<uint32_t>(value.data[3]) << 24));
  } else {
    v.current_major = 10;
  }
  return v;
}

std::string MachineGuidText() {
  RegValue value;
  // A string value in the registry wins over /etc/machine-id and is returned as stored, without
  // the checks below.
  if (RegistryReadValue(RegRoot::kLocalMachine, kCryptographyKey, "MachineGuid", &value, 255) == kRegOk &&
      (value.type == kRegSz || value.type == kRegExpandSz)) {
    return std::string(value.data.begin(), value.data.end());
  }
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (!(in >> id) || id.size() != 32) return "";
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  }
  // The 32 digits are cut 8-4-4-4-12, which makes 36 characters with the dashes.
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20, 12);
}

std::string ComputerNameUtf8() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace zr::os
