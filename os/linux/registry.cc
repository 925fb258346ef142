// The file-backed registry of the Linux build.
//
// Layout: one directory per root (HKCU, HKLM, see registry.h for where), one
// directory per key below it, and in a key's directory:
//   <name>     a subkey (directory)
//   @<name>    a value (regular file): 4-byte little-endian type, then the bytes
//   ~<random>  a value being written (skipped by every reader)
// Names are escaped so any registry name makes one safe file name: letters,
// digits, "_", "-" and "." stay (a leading "." does not), every other byte is
// "%XX" with upper-case hex. Because the escaping is canonical and only ASCII
// letters stay as they are, two names that differ only in ASCII case have
// escaped forms that differ only in case: lookups compare file names with
// strcasecmp, trying the exact spelling first.
//
// Writes build the whole file under a temporary name in the same directory
// and rename it over the old one, so readers (which take no lock) see either
// value whole. Like the registry's lazy flush, writes are not synced to the
// disk one by one. Changes inside this process are serialised by one mutex so a
// case-insensitive "find or create" cannot race with itself. Symbolic links
// are never followed inside the tree.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zr/os/random.h"
#include "zr/os/registry.h"

namespace zr::os {

namespace {

std::mutex g_write_mutex;

constexpr size_t kMaxFileName = 250;

long FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return kRegNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kRegAccessDenied;
    case ENAMETOOLONG:
      return kRegInvalidParameter;
    default:
      return kRegIoError;
  }
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return "";
}

struct RootInfo {
  std::string dir;
  mode_t dir_mode;
  mode_t file_mode;
};

RootInfo RootFor(RegRoot root) {
  const bool user = root == RegRoot::kCurrentUser;
  RootInfo info{"", static_cast<mode_t>(user ? 0700 : 0755), static_cast<mode_t>(user ? 0600 : 0644)};
  const char* test_root = std::getenv("ZORVANE_ROOT");
  if (test_root && *test_root) {
    info.dir = std::string(test_root) + (user ? "/HKCU" : "/HKLM");
    return info;
  }
  if (!user) {
    info.dir = "/var/lib/zorvane/registry";
    return info;
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    std::string home = HomeDir();
    if (home.empty()) return info;
    base = home + "/.config";
  }
  info.dir = base + "/zorvane/registry";
  return info;
}

bool IsPlainNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

std::string Escape(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (IsPlainNameChar(c) && !(i == 0 && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Unescape(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      int hi = HexDigit(name[i + 1]), lo = HexDigit(name[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return out;
}

bool CaseLess(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; }

// Splits a key path into escaped components; false for a component that
// cannot be a file name.
bool SplitPath(std::string_view path, std::vector<std::string>* parts) {
  parts->clear();
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('\\', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) {
      std::string part = Escape(path.substr(pos, end - pos));
      if (part.size() > kMaxFileName) return false;
      parts->push_back(std::move(part));
    }
    pos = end + 1;
  }
  return true;
}

enum class Kind { kDir, kFile };

bool IsKind(const struct stat& st, Kind kind) { return kind == Kind::kDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode); }

// Finds `name` (an escaped entry name) in dir: the exact spelling first, then
// any spelling that differs in case only. Fills *found with the full path.
long FindEntry(const std::string& dir, const std::string& name, Kind kind, std::string* found) {
  std::string exact = dir + "/" + name;
  struct stat st;
  if (lstat(exact.c_str(), &st) == 0 && IsKind(st, kind)) {
    *found = exact;
    return kRegOk;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return FromErrno(errno);
  long result = kRegNotFound;
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) != 0) continue;
    std::string candidate = dir + "/" + e->d_name;
    if (lstat(candidate.c_str(), &st) == 0 && IsKind(st, kind)) {
      *found = candidate;
      result = kRegOk;
      break;
    }
  }
  closedir(d);
  return result;
}

long MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return kRegNotFound;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? kRegOk : kRegIoError;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    long parent = MakeDirs(path.substr(0, slash), mode);
    if (parent != kRegOk) return parent;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return FromErrno(errno);
  return kRegOk;
}

// The directory of a key. With `create`, missing components are made (the
// caller holds g_write_mutex).
long ResolveKey(RegRoot root, std::string_view key_path, bool create, std::string* dir, RootInfo* info_out = nullptr) {
  RootInfo info = RootFor(root);
  if (info_out) *info_out = info;
  if (info.dir.empty()) return kRegNotFound;
  std::vector<std::string> parts;
  if (!SplitPath(key_path, &parts)) return kRegInvalidParameter;
  std::string current = info.dir;
  if (create) {
    long made = MakeDirs(current, info.dir_mode);
    if (made != kRegOk) return made;
  } else {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kRegNotFound;
  }
  for (const std::string& part : parts) {
    std::string next;
    long found = FindEntry(current, part, Kind::kDir, &next);
    if (found == kRegNotFound && create) {
      next = current + "/" + part;
      if (mkdir(next.c_str(), info.dir_mode) != 0 && errno != EEXIST) return FromErrno(errno);
      found = kRegOk;
    }
    if (found != kRegOk) return found;
    current = std::move(next);
  }
  *dir = std::move(current);
  return kRegOk;
}

long ValueFileName(std::string_view value_name, std::string* out) {
  *out = "@" + Escape(value_name);
  return out->size() > kMaxFileName ? kRegInvalidParameter : kRegOk;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

long RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return FromErrno(errno);
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (!d) return FromErrno(errno);
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& n : names) {
      long r = RemoveTree(path + "/" + n);
      if (r != kRegOk && r != kRegNotFound) return r;
    }
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
    return kRegOk;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
  return kRegOk;
}

long ListEntries(RegRoot root, std::string_view key_path, bool values, std::vector<std::string>* names) {
  names->clear();
  std::string dir;
  long r = ResolveKey(root, key_path, false, &dir);
  if (r != kRegOk) return r;
  DIR* d = opendir(dir.c_str());
  if (!d) return FromErrno(errno);
  while (struct dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' || n[0] == '~') continue;
    const bool is_value = n[0] == '@';
    if (is_value != values) continue;
    struct stat st;
    std::string full = dir + "/" + n;
    if (lstat(full.c_str(), &st) != 0 || !IsKind(st, values ? Kind::kFile : Kind::kDir)) continue;
    names->push_back(Unescape(values ? n + 1 : n));
  }
  closedir(d);
  std::sort(names->begin(), names->end(), CaseLess);
  return kRegOk;
}

}  // namespace

long RegistryReadValue(RegRoot root, std::string_view key_path, std::string_view value_name, RegValue* out,
                       size_t max_bytes) {
  out->type = kRegNone;
  out->data.clear();
  std::string dir, file_name, path;
  long r = ValueFileName(value_name, &file_name);
  if (r != kRegOk) return r;
  r = ResolveKey(root, key_path, false, &dir);
  if (r != kRegOk) return r;
  r = FindEntry(dir, file_name, Kind::kFile, &path);
  if (r != kRegOk) return r;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return FromErrno(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return kRegIoError;
  }
  // Far too long for the caller (one byte more may be a string's terminator):
  // refused without reading it.
  if (static_cast<uint64_t>(st.st_size) > 5 && static_cast<uint64_t>(st.st_size) - 5 > max_bytes) {
    close(fd);
    return kRegMoreData;
  }
  // The file is whole (it was renamed into place); a short read is an I/O fault.
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != bytes.size() || got < 4) return kRegIoError;
  const uint32_t type = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                        static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  size_t end = bytes.size();
  if ((type == kRegSz || type == kRegExpandSz) && end > 4 && bytes[end - 1] == 0) --end;  // the terminator
  if (end - 4 > max_bytes) return kRegMoreData;
  out->type = type;
  out->data.assign(bytes.begin() + 4, bytes.begin() + static_cast<std::ptrdiff_t>(end));
  return kRegOk;
}

long RegistryWriteValue(RegRoot root, std::string_view key_path, std::string_view value_name, uint32_t type,
                        const void* data, size_t length) {
  std::string file_name;
  long r = ValueFileName(value_name, &file_name);
  if (r != kRegOk) return r;
  std::lock_guard<std::mutex> g(g_write_mutex);
  std::string dir, target;
  RootInfo info;
  r = ResolveKey(root, key_path, true, &dir, &info);
  if (r != kRegOk) return r;
  if (FindEntry(dir, file_name, Kind::kFile, &target) != kRegOk) target = dir + "/" + file_name;

  uint8_t suffix[8];
  RandomFill(suffix, sizeof suffix);
  char tmp_name[32];
  std::snprintf(tmp_name, sizeof tmp_name, "~%02x%02x%02x%02x%02x%02x%02x%02x", suffix[0], suffix[1], suffix[2],
                suffix[3], suffix[4], suffix[5], suffix[6], suffix[7]);
  std::string tmp = dir + "/" + tmp_name;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, info.file_mode);
  if (fd < 0) return FromErrno(errno);
  const uint8_t header[4] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                             static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24)};
  bool ok =
      WriteAll(fd, header, sizeof header) && (length == 0 || WriteAll(fd, static_cast<const uint8_t*>(data), length));
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return FromErrno(saved);
  }
  return kRegOk;
}

long RegistryDeleteValue(RegRoot root, std::string_view key_path, std::string_view value_name) {
  std::string file_name;
  long r = ValueFileName(value_name, &file_name);
  if (r != kRegOk) return r;
  std::lock_guard<std::mutex> g(g_write_mutex);
  std::string dir, path;
  r = ResolveKey(root, key_path, false, &dir);
  if (r != kRegOk) return r;
  r = FindEntry(dir, file_name, Kind::kFile, &path);
  if (r != kRegOk) return r;
  return unlink(path.c_str()) == 0 ? kRegOk : FromErrno(errno);
}

long RegistryCreateKey(RegRoot root, std::string_view key_path) {
  std::lock_guard<std::mutex> g(g_write_mutex);
  std::string dir;
  return ResolveKey(root, key_path, true, &dir);
}

long RegistryKeyExists(RegRoot root, std::string_view key_path) {
  std::string dir;
  return ResolveKey(root, key_path, false, &dir);
}

long RegistryDeleteKey(RegRoot root, std::string_view key_path) {
  std::vector<std::string> parts;
  if (!SplitPath(key_path, &parts)) return kRegInvalidParameter;
  if (parts.empty()) return kRegInvalidParameter;
  std::lock_guard<std::mutex> g(g_write_mutex);
  std::string dir;
  long r = ResolveKey(root, key_path, false, &dir);
  if (r != kRegOk) return r;
  return RemoveTree(dir);
}

long RegistrySubkeys(RegRoot root, std::string_view key_path, std::vector<std::string>* names) {
  return ListEntries(root, key_path, false, names);
}

long RegistryValueNames(RegRoot root, std::string_view key_path, std::vector<std::string>* names) {
  return ListEntries(root, key_path, true, names);
}

}  // namespace zr::os
