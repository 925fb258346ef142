// Linux: wiping that the compiler may not drop (explicit_bzero).
#include <cstring>

#include "zr/os/memory.h"

namespace zr::os {

void SecureWipe(void* data, size_t size) {
  if (data && size) explicit_bzero(data, size);
}

}  // namespace zr::os
