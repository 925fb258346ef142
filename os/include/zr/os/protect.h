// Data protection for the current user, and the user's SID text.
//
// Windows: CryptProtectData / CryptUnprotectData in user scope (no entropy,
// no prompt, flags 0). Linux: a per-user 32-byte key file (0600, made on
// first use) and a blob of
//   "ZRP1" | IV (16) | description length (2, LE) | description | AES-256-CBC
//   ciphertext (PKCS#7) | HMAC-SHA256 of everything before it (32)
// with the cipher and MAC keys derived from the key file by HMAC-SHA256. A
// blob made by another user (another key file) or changed in any byte fails
// the MAC and is refused. The key file lives at $ZORVANE_ROOT/protect-<uid>.key
// (tests, demo) or $XDG_CONFIG_HOME/zorvane/protect.key; it is read on every
// call (no cache). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zr::os {

// Protects the bytes; the description is kept in the blob as its own field.
// False (and *blob empty) on any failure.
bool ProtectForUser(const void* data, size_t length, std::string_view description, std::vector<uint8_t>* blob);

// Opens a blob made by ProtectForUser for this user. False (and both outputs
// empty) when the blob is damaged, made for another user or not a blob.
bool UnprotectForUser(const void* blob, size_t length, std::vector<uint8_t>* data, std::string* description);

// An access token of a logged-on user: on Windows the token HANDLE's value,
// on Linux the user id.
using UserToken = uintptr_t;

// The standard text of the SID of the token's user ("S-1-5-21-..."); "" when
// the token cannot be queried. On Linux a user id u is "S-1-22-1-u", the
// usual mapping of Unix users to SIDs.
std::string TokenUserSidText(UserToken token);

// The SID text of the user running this process.
std::string CurrentUserSidText();

}  // namespace zr::os
