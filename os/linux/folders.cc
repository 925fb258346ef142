// Folders of the shell on Linux (see folders.h).
#include "zr/os/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace zr::os {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : "";
}

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Makes `dir` (one level) 0700 when missing; true when it is then a folder
// of ours that nobody else may enter.
bool MakePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != getuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::string LocalAppDataDir() {
  std::string root = Env("ZORVANE_ROOT");
  if (!root.empty()) return root + "/LocalAppData";
  std::string xdg = Env("XDG_DATA_HOME");
  if (!xdg.empty()) return xdg;
  return HomeDir() + "/.local/share";
}

std::string TempFolder() {
  std::string tmp = Env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  if (tmp.back() != '/') tmp += '/';
  return tmp;
}

std::string RuntimeDir() {
  std::string dir = Env("ZORVANE_RUNTIME_DIR");
  if (dir.empty()) {
    std::string xdg = Env("XDG_RUNTIME_DIR");
    dir = xdg.empty() ? "/tmp/zorvane-" + std::to_string(getuid()) : xdg + "/zorvane";
  }
  return MakePrivateDir(dir) ? dir : "";
}

char PathSeparator() { return '/'; }

}  // namespace zr::os
