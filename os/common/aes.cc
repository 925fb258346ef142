// The AES key's creation, the same on both systems: the key length is
// checked here, the backend (aes.cc) makes the key object.
#include "zr/os/aes.h"

#include "common/backend.h"

namespace zr::os {

AesKey* AesKeyCreate(const uint8_t* key, size_t key_bytes) {
  if (key == nullptr || (key_bytes != 16 && key_bytes != 24 && key_bytes != 32)) return nullptr;
  return AesKeyMake(key, key_bytes);
}

}  // namespace zr::os
