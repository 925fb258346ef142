// Windows: wiping that the compiler may not drop (SecureZeroMemory).
#include <windows.h>

#include "zr/os/memory.h"

namespace zr::os {

void SecureWipe(void* data, size_t size) {
  if (data && size) SecureZeroMemory(data, size);
}

}  // namespace zr::os
