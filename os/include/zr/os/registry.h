// The registry: keys under the current user (HKCU) and the local machine
// (HKLM) holding named string, DWORD and binary values and subkeys.
//
// Windows: the real registry through the ANSI calls (names and string data in
// the ANSI code page, as the program has always stored them). Linux: a
// file-backed registry: a directory per key and a file per value holding the
// 4-byte little-endian type followed by the value's bytes, replaced by an
// atomic rename so a reader sees the old or the new value, never a mixture.
// Key and value names compare without regard to ASCII case and keep the
// spelling of their first writer. HKCU lives under $ZORVANE_ROOT/HKCU (tests,
// demo) or $XDG_CONFIG_HOME/zorvane/registry (0700 directories, 0600 files);
// HKLM under $ZORVANE_ROOT/HKLM or /var/lib/zorvane/registry (0755/0644,
// readable by every user and writable by root, as HKLM is).
//
// Every call opens the key, does one thing and closes it again; there is no
// cache, so a value written by one thread is seen by the next read of any
// thread. Calls may come from any thread at the same time. Key paths use "\"
// between components ("Software\\Zorvane"). Results are Windows error numbers
// on both systems (kRegOk, kRegNotFound, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zr::os {

enum class RegRoot { kCurrentUser, kLocalMachine };

// Value types, numbered as Windows numbers them.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// Results (Win32 error numbers).
inline constexpr long kRegOk = 0;
inline constexpr long kRegNotFound = 2;           // ERROR_FILE_NOT_FOUND: no such key or value
inline constexpr long kRegAccessDenied = 5;       // ERROR_ACCESS_DENIED
inline constexpr long kRegInvalidParameter = 87;  // ERROR_INVALID_PARAMETER: a malformed name
inline constexpr long kRegMoreData = 234;         // ERROR_MORE_DATA: the value passes max_bytes
inline constexpr long kRegIoError = 1117;         // ERROR_IO_DEVICE: any other failure

struct RegValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// Reads a value. A string value (REG_SZ, REG_EXPAND_SZ) comes without its
// terminating zero, whether or not it was stored with one. A value longer
// than max_bytes gives kRegMoreData and leaves *out empty. "" names the key's
// default value.
long RegistryReadValue(RegRoot root, std::string_view key_path, std::string_view value_name, RegValue* out,
                       size_t max_bytes = SIZE_MAX);

// Writes a value, creating the key and its parents when missing.
long RegistryWriteValue(RegRoot root, std::string_view key_path, std::string_view value_name, uint32_t type,
                        const void* data, size_t length);

// Deletes one value; kRegNotFound when it was not there.
long RegistryDeleteValue(RegRoot root, std::string_view key_path, std::string_view value_name);

// Creates a key and its parents (kRegOk when it already exists).
long RegistryCreateKey(RegRoot root, std::string_view key_path);

// kRegOk when the key exists.
long RegistryKeyExists(RegRoot root, std::string_view key_path);

// Deletes a key with all its values and subkeys. An empty path is refused.
long RegistryDeleteKey(RegRoot root, std::string_view key_path);

// The names of a key's direct subkeys / values, sorted without regard to case.
long RegistrySubkeys(RegRoot root, std::string_view key_path, std::vector<std::string>* names);
long RegistryValueNames(RegRoot root, std::string_view key_path, std::vector<std::string>* names);

// Conveniences over the calls above.
inline long RegistryWriteString(RegRoot root, std::string_view key_path, std::string_view value_name,
                                std::string_view text) {
  return RegistryWriteValue(root, key_path, value_name, kRegSz, text.data(), text.size());
}

inline long RegistryWriteDword(RegRoot root, std::string_view key_path, std::string_view value_name, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return RegistryWriteValue(root, key_path, value_name, kRegDword, bytes, sizeof bytes);
}

// The value's bytes up to the first zero byte, whatever its type; "" when
// missing or longer than max_bytes.
inline std::string RegistryReadString(RegRoot root, std::string_view key_path, std::string_view value_name,
                                      size_t max_bytes = SIZE_MAX) {
  RegValue v;
  if (RegistryReadValue(root, key_path, value_name, &v, max_bytes) != kRegOk) return "";
  std::string text(v.data.begin(), v.data.end());
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

// The first four bytes as a little-endian number (fewer bytes fill the low
// ones); `fallback` when missing or longer than 4 bytes.
inline uint32_t RegistryReadDword(RegRoot root, std::string_view key_path, std::string_view value_name,
                                  uint32_t fallback = 0) {
  RegValue v;
  if (RegistryReadValue(root, key_path, value_name, &v, 4) != kRegOk) return fallback;
  uint32_t out = 0;
  for (size_t i = 0; i < v.data.size(); ++i) out |= static_cast<uint32_t>(v.data[i]) << (8 * i);
  return out;
}

}  // namespace zr::os
