// The UI archive built into the program: the zip of the page.
//
// Windows: resource RCDATA 111 of the program's own module. Linux: a blob
// linked into the program (absent from programs that do not link it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr::os {

struct ArchiveBytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The archive's bytes (owned by the program image); size 0 when absent.
ArchiveBytes UiArchiveBytes();

}  // namespace zr::os
