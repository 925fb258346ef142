// The server log's folder and file on Linux (see zr/os/log_file.h).
//
// The folder is opened with O_DIRECTORY | O_NOFOLLOW and checked through its
// descriptor (a folder, ours, mode fixed to 0700), so a link planted in its
// place is refused rather than followed. Files are opened with O_NOFOLLOW
// and O_NONBLOCK (a FIFO planted as the log cannot hang the UI thread), then
// checked to be regular files before the stream is made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "zr/os/log_file.h"

namespace zr::os {

namespace {

// Makes every missing folder of the path (0700); true when it is a folder.
bool MakeFolders(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string StateBase() {
  const char* root = std::getenv("ZORVANE_ROOT");
  if (root && *root) return std::string(root) + "/state";
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state";
  return "";
}

}  // namespace

std::string ServerLogFolder() {
  const std::string base = StateBase();
  if (base.empty() || !MakeFolders(base)) return "";
  const std::string folder = base + "/zorvane";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "";
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
  if (ok && (st.st_mode & 077) != 0) ok = fchmod(fd, 0700) == 0;
  close(fd);
  return ok ? folder + "/" : "";
}

std::FILE* OpenLogFile(const std::string& path, LogOpen mode) {
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_CREAT;
  const char* fmode = "w";
  switch (mode) {
    case LogOpen::kAppendRead:
      flags |= O_RDWR | O_APPEND;
      fmode = "a+";
      break;
    case LogOpen::kTruncate:
      flags |= O_WRONLY | O_TRUNC;
      break;
    case LogOpen::kCreateNew:
      // A stale file of an interrupted rewrite (or a link) goes first.
      if (unlink(path.c_str()) != 0 && errno != ENOENT) return nullptr;
      flags |= O_WRONLY | O_EXCL;
      break;
  }
  const int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, fmode);
  if (!f) close(fd);
  return f;
}

bool SyncLogFile(std::FILE* file) {
  if (!file || std::fflush(file) != 0) return false;
  return fsync(fileno(file)) == 0;
}

bool LocalTimeNow(std::tm* out) {
  const std::time_t now = std::time(nullptr);
  return localtime_r(&now, out) != nullptr;
}

bool ReplaceLogFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace zr::os
