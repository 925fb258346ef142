// The platform's AES block cipher (OpenSSL libcrypto EVP on Linux, CNG on
// Windows): constant-time, hardware-accelerated where the CPU allows. The
// engine's crypto module builds its exact modes on these calls.
//
// An AesKey holds the key and the platform contexts made from it; it is used
// by one thread at a time and wiped when destroyed. Data lengths are whole
// 16-byte blocks except for the counter mode.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr::os {

struct AesKey;

// A key of 16, 24 or 32 bytes; nullptr for another size or when the platform
// refused it.
AesKey* AesKeyCreate(const uint8_t* key, size_t key_bytes);
// Wipes and frees the key (nullptr is fine).
void AesKeyDestroy(AesKey* key);

// ECB over `blocks` blocks; in and out may be the same buffer.
bool AesEcbEncrypt(AesKey* key, const uint8_t* in, uint8_t* out, size_t blocks);
bool AesEcbDecrypt(AesKey* key, const uint8_t* in, uint8_t* out, size_t blocks);

// CBC over `blocks` blocks from iv; iv becomes the last cipher block. in and
// out may be the same buffer.
bool AesCbcEncrypt(AesKey* key, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);
bool AesCbcDecrypt(AesKey* key, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);

// Counter mode with the whole 16-byte counter block as a big-endian 128-bit
// number raised by 1 per block; a last partial block uses the leading bytes
// of its keystream block. The caller keeps the counter from carrying out of
// the bytes it means to count in. in and out may be the same buffer.
bool AesCtr128(AesKey* key, const uint8_t counter[16], const uint8_t* in, uint8_t* out, size_t length);

}  // namespace zr::os
