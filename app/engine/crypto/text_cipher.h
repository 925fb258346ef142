// The text cipher of the cloud request API (modified base64 of IV ||
// AES-128-CBC(text + padding)) under a 16-byte key the caller passes in. The
// program's key is the deployment's built-in key: config/builtin_key.h copies
// it out of the deployment values for each call and calls these. Reentrant;
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/aes.h"

namespace zr {

// Largest plain text EncryptTextWithKey takes (text and padding fill 8192 bytes).
constexpr size_t kTextCipherMaxPlain = 8191;
// Largest decoded text DecryptTextWithKey takes: IV + 8192 cipher bytes.
constexpr size_t kTextCipherMaxDecoded = 16 + 8192;

// Modified base64 of a fresh random IV followed by AES-128-CBC, under `key`
// and that IV, of the bytes and p = 16 - L % 16 bytes of value p. "" when
// refused (8192 bytes or more).
std::string EncryptTextWithKey(const uint8_t key[16], const void* bytes, size_t length);

// The inverse: decodes, deciphers the whole blocks after the 16-byte IV, then
// drops trailing zero bytes and up to v trailing bytes equal to the last
// non-zero byte v. Empty when the text decodes to fewer than 16 or more than
// kTextCipherMaxDecoded bytes.
std::vector<uint8_t> DecryptTextWithKey(const uint8_t key[16], std::string_view text);

// The working record of one text cipher call (on the stack).
struct CbcContext {
  uint8_t chain[16] = {};
  uint8_t key[16] = {};
  uint8_t data[8192] = {};
  uint8_t direction = 0;  // 1 to decipher, 0 to encipher
  AesKeySchedule schedule;
};

// Copies the IV into the chaining block and `key` into the key field,
// replaces any schedule with one for the context's direction. False (no
// schedule) when no schedule could be made.
bool CbcContextInit(CbcContext* context, const uint8_t key[16], const uint8_t iv[16]);
// Wipes the key, chaining block and data and frees the schedule.
void CbcContextFree(CbcContext* context);

}  // namespace zr
