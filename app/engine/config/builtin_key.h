// The deployment's built-in key at work: the text cipher of the cloud request
// API and CBC decryption for the address-server messages and link openings.
//
// MakeBuiltinKey copies the key from GetDeployment() into the caller's
// buffer on every call, so there is no shared key buffer; the others make
// that copy on their stack, call the keyed cipher (crypto/text_cipher.h) and
// wipe it. Without deployment values every operation here refuses.
// Reentrant; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/text_cipher.h"

namespace zr {

// Writes the built-in key into out; false (out zeroed) without deployment values.
bool MakeBuiltinKey(uint8_t out[16]);

// AES-128-CBC decryption in place of the whole blocks of data under the
// built-in key, with the given IV or, when iv is nullptr, the built-in key
// itself as IV. False (data untouched) without deployment values.
bool DecryptWithBuiltinKey(uint8_t* data, size_t length, const uint8_t* iv);

// EncryptTextWithKey under the built-in key; "" also without deployment values.
std::string EncryptTextBuiltin(const void* bytes, size_t length);

// DecryptTextWithKey under the built-in key; empty also without deployment
// values.
std::vector<uint8_t> DecryptTextBuiltin(std::string_view text);

}  // namespace zr
