// The preference store: the program's settings and the values of the current
// or last session, in the current user's registry key HKCU\Software\Zorvane.
//
// A key name such as pref_svr_permission is stored under the value name
// ShortHashId(key name) ("DHE2d.h" for pref_mode_client_or_server). Strings
// are REG_SZ with the text's bytes and no terminating zero; integers REG_DWORD
// (signed 32-bit, little-endian). Writing "" or 0 deletes the value; a missing
// value reads as "" or 0; the stored type is not checked on reading. The keys
// of kind kProtected in pref_keys.h are stored as the modified base64 of a
// data protection blob (user scope, description "Zorvane").
//
// There is no state in memory: every call opens the key, reads or writes one
// value and closes it again, so a value written by one thread is seen by the
// next read of any thread, and values survive a restart. No lock is taken;
// threads that write the same key get the last write. Callable from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/store/pref_keys.h"
#include "zr/os/protect.h"

namespace zr {

// The key of the store under HKCU.
inline constexpr std::string_view kPrefKeyPath = "Software\\Zorvane";

// A stored string of this many bytes or more cannot be read back (it reads
// as ""), so SetPrefString refuses to store one.
inline constexpr size_t kPrefStringReadLimit = 10240;

// The description of every protection blob of the store.
inline constexpr std::string_view kProtectDescription = "Zorvane";

// The value name of a key: ShortHashId of its name.
std::string PrefValueName(std::string_view key);

// True for the keys stored protected (kind kProtected in the key table).
bool IsProtectedPref(std::string_view key);

// Writes a string value; "" deletes it. False, with a reason in *error, when
// nothing was written: protection failed, the stored form would pass the read
// limit, or the registry refused. The stored value is then left as it was.
bool SetPrefString(std::string_view key, std::string_view text, std::string* error = nullptr);

// Writes an integer value; 0 deletes it. False when the registry refused.
bool SetPrefInt(std::string_view key, int32_t value, std::string* error = nullptr);

// The text of a key; "" when missing, unreadable, or (protected) when it cannot be opened.
std::string GetPrefString(std::string_view key);

// The integer of a key: at most 4 bytes, little-endian, into a value that
// starts as 0; 0 when missing or longer than 4 bytes.
int32_t GetPrefInt(std::string_view key);

// What a read found: a text, nothing stored, or a stored value that cannot be
// read (longer than the read limit, not openable by this user, or a registry
// failure other than "not found").
enum class PrefRead { kFound, kMissing, kUnreadable };

// GetPrefString that tells "nothing stored" from "stored but unreadable".
PrefRead ReadPrefString(std::string_view key, std::string* text, std::string* error = nullptr);

// With `protect`: the modified base64 of the protection blob of the text
// (description "Zorvane"). Without: the text such a blob holds, "" when it
// cannot be opened or its description is not exactly "Zorvane". "" on any
// failure.
std::string DpapiProtectText(bool protect, std::string_view text);

// The standard SID text of the token's user; "" on failure.
std::string GetTokenUserSidText(os::UserToken token);

// Tests on Windows (which share one registry) move the store to another key
// under HKCU; "" restores kPrefKeyPath.
void SetPrefKeyPathForTest(std::string_view path);

}  // namespace zr
