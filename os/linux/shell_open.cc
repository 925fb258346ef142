// Shell open on Linux (see shell_open.h): $ZORVANE_OPEN or xdg-open, one
// argument, no shell.
#include "zr/os/shell_open.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "spawn.h"

namespace zr::os {

namespace {

// The public calls end in one helper, which logs the target before it looks up and launches the
// opener.
bool Open(const std::string& target) {
  std::fprintf(stderr, "zorvane: open %s\n", target.c_str());
  const char* opener = std::getenv("ZORVANE_OPEN");
  std::string program = opener && *opener ? opener : "xdg-open";
  // The value none turns opening off but still reports success.
  if (program == "none") return true;
  if (FindProgram(program).empty()) return false;
  return SpawnDetached({program, target}, true) > 0;
}

}  // namespace

bool OpenUrl(std::string_view url) {
  if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://") return false;
  return Open(std::string(url));
}

bool OpenShare(std::string_view host) { return Open("smb://" + std::string(host)); }

bool OpenFile(std::string_view path) { return Open(std::string(path)); }

}  // namespace zr::os
