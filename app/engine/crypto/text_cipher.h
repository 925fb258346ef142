// The built-in-key ciphers: the text cipher of the cloud request API
// (modified base64 of IV || AES-128-CBC(text + padding)) and CBC decryption
// under the built-in key for the address-server messages and link openings.
//
// The built-in key is a deployment value (config/deployment.h): MakeBuiltinKey
// copies it from GetDeployment() into the caller's buffer on every call, so
// there is no shared key buffer. Without deployment values every operation
// here refuses. Reentrant; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/aes.h"

namespace zr {

// Writes the built-in key into out; false (out zeroed) without deployment values.
bool MakeBuiltinKey(uint8_t out[16]);

// AES-128-CBC decryption in place of the whole blocks of data under the
// built-in key, with the given IV or, when iv is nullptr, the built-in key
// itself as IV. False (data untouched) without deployment values.
bool DecryptWithBuiltinKey(uint8_t* data, size_t length, const uint8_t* iv);

// Largest plain text EncryptTextBuiltin takes (text and padding fill 8192 bytes).
constexpr size_t kTextCipherMaxPlain = 8191;
// Largest decoded text DecryptTextBuiltin takes: IV + 8192 cipher bytes.
constexpr size_t kTextCipherMaxDecoded = 16 + 8192;

// Modified base64 of a fresh random IV followed by AES-128-CBC, under the
// built-in key and that IV, of the bytes and p = 16 - L % 16 bytes of value p.
// "" when refused (8192 bytes or more, or no deployment values).
std::string EncryptTextBuiltin(const void* bytes, size_t length);

// The inverse: decodes, deciphers the whole blocks after the 16-byte IV, then
// drops trailing zero bytes and up to v trailing bytes equal to the last
// non-zero byte v. Empty when the text decodes to fewer than 16 or more than
// kTextCipherMaxDecoded bytes, or without deployment values.
std::vector<uint8_t> DecryptTextBuiltin(std::string_view text);

// The working record of one text cipher call (on the stack).
struct CbcContext {
  uint8_t chain[16] = {};
  uint8_t key[16] = {};
  uint8_t data[8192] = {};
  uint8_t direction = 0;  // 1 to decipher, 0 to encipher
  AesKeySchedule schedule;
};

// Copies the IV into the chaining block and the built-in key into the key
// field, replaces any schedule with one for the context's direction. False
// (no schedule) when there are no deployment values or no key could be made.
bool CbcContextInit(CbcContext* context, const uint8_t iv[16]);
// Wipes the key, chaining block and data and frees the schedule.
void CbcContextFree(CbcContext* context);

}  // namespace zr
