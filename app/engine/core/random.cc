// The random source over the OS generator (zr::os::RandomFill). A failing
// generator ends the process rather than hand out predictable bytes.
#include "engine/core/random.h"

#include <cstdio>
#include <cstdlib>

#include "zr/os/random.h"

namespace zr {

void RandomBytes(size_t count, void* buffer) {
  if (count == 0) return;
  if (!os::RandomFill(buffer, count)) {
    std::fputs("zorvane: the system's random generator failed\n", stderr);
    std::abort();
  }
}

std::array<uint8_t, 16> RandomBlock16() {
  std::array<uint8_t, 16> out;
  RandomBytes(out.size(), out.data());
  return out;
}

}  // namespace zr
