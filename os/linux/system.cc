// Linux backend of the small system facts: thread ids, random bytes, wiping,
// the program's folder and the environment.
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zr/os/memory.h"
#include "zr/os/process.h"
#include "zr/os/random.h"
#include "zr/os/thread.h"

namespace zr::os {

// Small wrappers over Linux system calls and the C library that turn failures into plain values,
// such as false, "." or an empty string.
uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

bool RandomFill(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes from earlier rounds are cleared too, so a failed call leaves no half-random buffer.
      std::memset(buffer, 0, size);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void SecureWipe(void* data, size_t size) {
  if (data && size) explicit_bzero(data, size);
}

std::string ExecutableDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating zero, so the length comes from n.
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // "/opt/zr/app" gives "/opt/zr", while "/app" gives "/" and not an empty string.
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string CommandLineText(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

// An exit status keeps only eight bits: 256 would arrive as 0, success, so everything above 254
// becomes 255.
int ExitStatusFor(uint32_t result) { return result <= 254 ? static_cast<int>(result) : 255; }

}  // namespace zr::os
