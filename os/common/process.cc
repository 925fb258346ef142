// The environment, read the same way on both systems.
#include <cstdlib>

#include "zr/os/process.h"

namespace zr::os {

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace zr::os
