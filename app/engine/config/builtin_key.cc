// The built-in key's operations: each copies the key out of the deployment
// values into a stack buffer, runs the keyed cipher and wipes the copy.
#include "engine/config/builtin_key.h"

#include <cstring>
#include <optional>

#include "engine/config/deployment.h"
#include "engine/crypto/aes.h"
#include "zr/os/memory.h"

namespace zr {

bool MakeBuiltinKey(uint8_t out[16]) {
  std::optional<Deployment> values = GetDeployment();
  if (!values) {
    std::memset(out, 0, 16);
    return false;
  }
  std::memcpy(out, values->builtin_key.data(), 16);
  os::SecureWipe(values->builtin_key.data(), values->builtin_key.size());
  return true;
}

bool DecryptWithBuiltinKey(uint8_t* data, size_t length, const uint8_t* iv) {
  uint8_t key[16];
  if (!MakeBuiltinKey(key)) return false;
  CbcDecryptWithKey(key, iv != nullptr ? iv : key, data, length);
  os::SecureWipe(key, sizeof key);
  return true;
}

std::string EncryptTextBuiltin(const void* bytes, size_t length) {
  if (length > kTextCipherMaxPlain || (bytes == nullptr && length > 0)) return "";
  uint8_t key[16];
  if (!MakeBuiltinKey(key)) return "";
  std::string text = EncryptTextWithKey(key, bytes, length);
  os::SecureWipe(key, sizeof key);
  return text;
}

std::vector<uint8_t> DecryptTextBuiltin(std::string_view text) {
  uint8_t key[16];
  if (!MakeBuiltinKey(key)) return {};
  std::vector<uint8_t> plain = DecryptTextWithKey(key, text);
  os::SecureWipe(key, sizeof key);
  return plain;
}

}  // namespace zr
