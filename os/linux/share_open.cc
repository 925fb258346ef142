// Linux backend of the share opener: posix_spawnp of "xdg-open smb://host".
// The argument vector is built here, so no text of the host ever reaches a
// shell; descriptors of the program are close-on-exec and stay behind. A
// detached thread waits for the child so no zombie is left.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zr/os/share_open.h"
#include "zr/os/thread.h"

extern char** environ;

namespace zr::os {

bool OpenShareInExplorer(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  std::string program = "xdg-open";
  std::string url = "smb://" + host;
  char* argv[] = {program.data(), url.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  const uint32_t reaper = StartThread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (reaper == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return true;
}

}  // namespace zr::os
