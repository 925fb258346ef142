// Secret-keyed values and the pair token: AES-128-CBC under MD5(secret) with
// a fresh IV carried in front of the block. Decoded inputs are checked for
// length before use; every key and plain block on the stack is wiped.
#include "engine/crypto/keyed.h"

#include <cstring>
#include <vector>

#include "engine/core/random.h"
#include "engine/crypto/aes.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/md5.h"
#include "zr/os/memory.h"

namespace zr {

std::string EncryptWithSecret(std::string_view value_b64m, std::string_view secret) {
  std::vector<uint8_t> value = DecodeModifiedBase64(value_b64m);
  if (value.size() < 16) {
    os::SecureWipe(value.data(), value.size());
    return "";
  }
  uint8_t key[16];
  Md5(secret.data(), secret.size(), key);
  uint8_t out[32];
  RandomBytes(16, out);
  std::memcpy(out + 16, value.data(), 16);
  CbcEncryptWithKey(key, out, out + 16, 16);
  std::string text = EncodeModifiedBase64(out, sizeof out);
  os::SecureWipe(value.data(), value.size());
  os::SecureWipe(key, sizeof key);
  return text;
}

std::string DecryptWithSecret(std::string_view protected_b64m, std::string_view secret) {
  std::vector<uint8_t> bytes = DecodeModifiedBase64(protected_b64m);
  if (bytes.size() < 32) return "";
  uint8_t key[16];
  Md5(secret.data(), secret.size(), key);
  uint8_t block[16];
  std::memcpy(block, bytes.data() + 16, 16);
  CbcDecryptWithKey(key, bytes.data(), block, 16);
  std::string text = EncodeModifiedBase64(block, sizeof block);
  os::SecureWipe(block, sizeof block);
  os::SecureWipe(key, sizeof key);
  return text;
}

std::array<uint8_t, 16> MakePairToken(int32_t pair_id, const uint8_t key[16], const uint8_t iv[16]) {
  const uint32_t id = static_cast<uint32_t>(pair_id);
  const uint8_t le[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
                         static_cast<uint8_t>(id >> 24)};
  std::array<uint8_t, 16> token;
  Md5(le, sizeof le, token.data());
  CbcEncryptWithKey(key, iv, token.data(), token.size());
  return token;
}

}  // namespace zr
