// Linux: the program's folder (/proc/self/exe), its command line and exit
// status.
#include <unistd.h>

#include "zr/os/process.h"

namespace zr::os {

std::string ExecutableDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // readlink adds no terminator, so the string is built from the returned length.
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string CommandLineText(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

// A process exit status keeps only eight bits, so 256 would otherwise reach the parent as 0; every
// result above 254 becomes 255.
int ExitStatusFor(uint32_t result) { return result <= 254 ? static_cast<int>(result) : 255; }

}  // namespace zr::os
