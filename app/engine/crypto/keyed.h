// Values protected by a secret text (stored pairing keys under the user's
// SID) and the pair token. AES-128-CBC under MD5(secret); no integrity check:
// a wrong secret gives other bytes, not an error. No state, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zr {

// 44 characters: modified base64 of a fresh IV || CBC(first 16 bytes of the
// decoded value). "" when the value decodes to fewer than 16 bytes.
std::string EncryptWithSecret(std::string_view value_b64m, std::string_view secret);

// 24 characters: modified base64 of the 16 plain bytes. "" when the text
// decodes to fewer than 32 bytes.
std::string DecryptWithSecret(std::string_view protected_b64m, std::string_view secret);

// AES-128-CBC under key and iv of MD5 of the pair id's four bytes
// (little-endian).
std::array<uint8_t, 16> MakePairToken(int32_t pair_id, const uint8_t key[16], const uint8_t iv[16]);

}  // namespace zr
