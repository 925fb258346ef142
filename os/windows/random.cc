// Windows random source: BCryptGenRandom with the system's preferred
// generator, in steps it takes; a failure zeroes the buffer.
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstring>

#include "zr/os/random.h"

namespace zr::os {

bool RandomFill(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ULONG step = size > 0x10000000u ? 0x10000000u : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, p, step, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      std::memset(buffer, 0, static_cast<size_t>(p - static_cast<unsigned char*>(buffer)) + size);
      return false;
    }
    p += step;
    size -= step;
  }
  return true;
}

}  // namespace zr::os
