// What the portable parts of the OS layer (os/common) ask of the backend.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zr/os/aes.h"

namespace zr::os {

// A failure code of getaddrinfo (non-zero) in the resolver's Winsock numbers
// (kWsaHostNotFound, kWsaTryAgain, kWsaNoRecovery).
int WsaErrorFromResolver(int code);

// A new AesKey holding a copy of the key (16, 24 or 32 bytes, checked by
// AesKeyCreate); null when out of memory or when the platform's cipher
// refuses the key.
AesKey* AesKeyMake(const uint8_t* key, size_t key_bytes);

}  // namespace zr::os
