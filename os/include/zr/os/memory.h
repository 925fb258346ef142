// Wiping secrets: a write of zeros the compiler may not remove.
#pragma once

#include <cstddef>

namespace zr::os {

void SecureWipe(void* data, size_t size);

}  // namespace zr::os
