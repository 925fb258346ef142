// The one random source: the operating system's cryptographically secure
// generator (getrandom on Linux, BCryptGenRandom on Windows).
#pragma once

#include <cstddef>

namespace zr::os {

// Fills the buffer; false only when the generator failed (the buffer is then zeroed).
bool RandomFill(void* buffer, size_t size);

}  // namespace zr::os
