// Linux random source: getrandom(2), retried on EINTR; a failure zeroes the
// buffer.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "zr/os/random.h"

namespace zr::os {

bool RandomFill(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::memset(buffer, 0, size);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace zr::os
