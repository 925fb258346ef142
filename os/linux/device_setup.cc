// The Linux stand-in for installing the adapter device (see device_setup.h).
//
// Keys (file-backed registry, HKLM):
//   SYSTEM\CurrentControlSet\Enum\ROOT\<DEVICE ID>\NNNN   one devnode:
//     ClassGUID  the class, HardwareID  multi-string, Driver  "<class>\NNNN"
//     (its Net-class key, once a driver is installed), DeviceDesc,
//     Interface  the persistent TAP, HostPid  the running driver host
//   SYSTEM\CurrentControlSet\Control\Class\<class>\NNNN    its driver key:
//     ComponentId, DriverDesc, MatchingDeviceId, InfPath; the driver writes
//     its MacAddress here at first start.
// The driver of the package is the program zreth_host beside the INF. It is
// started as a daemon (double fork, own session, stdin from /dev/null,
// output to zreth_host.log in the control socket's folder) bound to the
// devnode's TAP and Net-class key; its pid is kept in HostPid. A pid is only
// ever signalled after /proc confirms it is still a zreth_host. Stopping
// sends SIGTERM and waits up to 5 s (then SIGKILL), so the TAP is free to be
// deleted afterwards.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zr/os/adapter_device.h"
#include "zr/os/clock.h"
#include "zr/os/device_setup.h"
#include "zr/os/folders.h"
#include "zr/os/process.h"
#include "zr/os/registry.h"

namespace zr::os {
namespace {

constexpr RegRoot kMachine = RegRoot::kLocalMachine;
constexpr char kEnumRoot[] = "SYSTEM\\CurrentControlSet\\Enum\\ROOT";
constexpr char kClassRoot[] = "SYSTEM\\CurrentControlSet\\Control\\Class";
constexpr char kHostName[] = "zreth_host";
constexpr char kDriverDesc[] = "Zorvane Network Adapter";

uint32_t FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EINVAL:
      return kErrorInvalidParameter;
    default:
      return kErrorGenFailure;
  }
}

// strerror without its shared buffer.
std::string ErrorText(int e) {
  char buf[128];
  return strerror_r(e, buf, sizeof buf);
}

bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string Instance(int n) {
  char name[8];
  std::snprintf(name, sizeof name, "%04d", n);
  return name;
}

// A multi-string's entries (UTF-8 here; stops at the empty entry).
std::vector<std::string> SplitMultiString(const std::vector<uint8_t>& data) {
  std::vector<std::string> out;
  std::string cur;
  for (uint8_t b : data) {
    if (b != 0) {
      cur.push_back(static_cast<char>(b));
      continue;
    }
    if (cur.empty()) break;
    out.push_back(cur);
    cur.clear();
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// ---- the TAP device ----

int AttachTap(const std::string& name, int* error) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool InterfaceExists(const std::string& name) { return !name.empty() && if_nametoindex(name.c_str()) != 0; }

uint32_t CreatePersistentTap(const std::string& name) {
  int error = 0;
  int fd = AttachTap(name, &error);
  if (fd < 0) {
    // Held by a running host: it is there, which is all that is asked.
    return error == EBUSY && InterfaceExists(name) ? 0 : FromErrno(error);
  }
  uint32_t result = ::ioctl(fd, TUNSETPERSIST, 1) == 0 ? 0 : FromErrno(errno);
  ::close(fd);
  return result;
}

void DeletePersistentTap(const std::string& name) {
  if (!InterfaceExists(name)) return;
  int error = 0;
  int fd = AttachTap(name, &error);
  if (fd < 0) {
    std::fprintf(stderr, "zrextra: cannot delete the TAP %s: %s\n", name.c_str(), ErrorText(error).c_str());
    return;
  }
  if (::ioctl(fd, TUNSETPERSIST, 0) != 0) {
    std::fprintf(stderr, "zrextra: cannot delete the TAP %s: %s\n", name.c_str(), ErrorText(errno).c_str());
  }
  ::close(fd);
}

// ---- the driver host ----

// True while `pid` is a live (not zombie) zreth_host.
bool IsHostRunning(uint32_t pid) {
  if (pid == 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (comm) state ...": comm may hold spaces and parentheses, so take the last ')'.
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= line.size()) {
    return false;
  }
  const std::string comm = line.substr(open + 1, close - open - 1);
  const char state = line[close + 2];
  return comm == kHostName && state != 'Z' && state != 'X';
}

void StopHost(uint32_t pid) {
  if (!IsHostRunning(pid)) return;
  std::printf("zrextra: stopping the driver host (pid %u)\n", pid);
  std::fflush(stdout);
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  for (int i = 0; i < 100 && IsHostRunning(pid); ++i) SystemSleepMs(50);
  if (IsHostRunning(pid)) {
    std::fprintf(stderr, "zrextra: the driver host did not stop; killing it\n");
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (int i = 0; i < 40 && IsHostRunning(pid); ++i) SystemSleepMs(50);
  }
}

// The folder of the control device's socket, made 0700 when missing (the
// host insists on a folder of its own).
std::string SocketFolder() {
  std::string path = AdapterDeviceSocketPath();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  std::string dir = path.substr(0, slash);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return dir;
}

// Starts `program` as a daemon; its pid, or 0 when it could not be run.
uint32_t StartHost(const std::string& program, const std::vector<std::string>& args, std::string* why) {
  const std::string folder = SocketFolder();
  const std::string log = folder.empty() ? "/dev/null" : folder + "/zreth_host.log";
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *why = ErrorText(errno);
    return 0;
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) {
    *why = ErrorText(errno);
    ::close(report[0]);
    ::close(report[1]);
    return 0;
  }
  if (child == 0) {
    // First child: a session of its own, then the daemon's own fork, so the
    // host is nobody's child here and never a zombie of this process.
    ::close(report[0]);
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon != 0) {
      int32_t msg[2] = {daemon > 0 ? daemon : 0, daemon > 0 ? 0 : errno};
      ssize_t n = ::write(report[1], msg, sizeof msg);
      (void)n;
      ::_exit(0);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(program.c_str(), argv.data());
    // exec failed: the report pipe (close-on-exec) is still open here.
    int32_t msg[2] = {0, errno};
    ssize_t n = ::write(report[1], msg, sizeof msg);
    (void)n;
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // First the daemon's pid from the first child, then (only when exec
  // failed) its errno; end of file means exec succeeded.
  int32_t first[2] = {0, 0};
  int32_t failed[2] = {0, 0};
  ssize_t n = ::read(report[0], first, sizeof first);
  ssize_t m = n == sizeof first && first[0] > 0 ? ::read(report[0], failed, sizeof failed) : 0;
  ::close(report[0]);
  if (n != sizeof first || first[0] <= 0) {
    *why = n == sizeof first ? ErrorText(first[1]) : "fork failed";
    return 0;
  }
  if (m == sizeof failed) {
    *why = ErrorText(failed[1]);
    return 0;
  }
  return static_cast<uint32_t>(first[0]);
}

// ---- devnodes ----

struct Devnode {
  std::string key;  // registry path of the devnode
  std::string class_guid;
  std::vector<std::string> hardware_ids;
  bool hardware_ids_read = false;
};

std::string DevnodeInterface(const std::string& key) { return RegistryReadString(kMachine, key, "Interface", 64); }

uint32_t DevnodeHostPid(const std::string& key) { return RegistryReadDword(kMachine, key, "HostPid", 0); }

std::string DriverKeyPath(const std::string& driver) { return std::string(kClassRoot) + "\\" + driver; }

// Every devnode under Enum\ROOT, in key order.
std::vector<Devnode> AllDevnodes() {
  std::vector<Devnode> out;
  std::vector<std::string> ids;
  if (RegistrySubkeys(kMachine, kEnumRoot, &ids) != kRegOk) return out;
  for (const auto& id : ids) {
    const std::string id_key = std::string(kEnumRoot) + "\\" + id;
    std::vector<std::string> instances;
    if (RegistrySubkeys(kMachine, id_key, &instances) != kRegOk) continue;
    for (const auto& inst : instances) {
      Devnode d;
      d.key = id_key;
      d.key += '\\';
      d.key += inst;
      d.class_guid = RegistryReadString(kMachine, d.key, "ClassGUID", 256);
      RegValue v;
      if (RegistryReadValue(kMachine, d.key, "HardwareID", &v, 4096) == kRegOk && v.type == kRegMultiSz) {
        d.hardware_ids = SplitMultiString(v.data);
        d.hardware_ids_read = true;
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

uint32_t Problem(const std::string& key) {
  const std::string driver = RegistryReadString(kMachine, key, "Driver", 512);
  if (driver.empty() || RegistryKeyExists(kMachine, DriverKeyPath(driver)) != kRegOk) return kDevProblemFailedInstall;
  return IsHostRunning(DevnodeHostPid(key)) ? 0 : kDevProblemFailedStart;
}

// A TAP name no devnode uses and no interface has: zreth0, zreth1, ...
std::string FreeInterfaceName() {
  std::vector<Devnode> all = AllDevnodes();
  for (int n = 0; n < 1000; ++n) {
    std::string name = "zreth" + std::to_string(n);
    bool used = InterfaceExists(name);
    for (const auto& d : all) used = used || SameText(DevnodeInterface(d.key), name);
    if (!used) return name;
  }
  return "";
}

// DIF_REMOVE: the driver host, the TAP, the driver key and the devnode.
void RemoveDevnode(const std::string& key) {
  StopHost(DevnodeHostPid(key));
  const std::string tap = DevnodeInterface(key);
  if (!tap.empty()) {
    std::printf("zrextra: removing the TAP %s\n", tap.c_str());
    DeletePersistentTap(tap);
  }
  const std::string driver = RegistryReadString(kMachine, key, "Driver", 512);
  if (!driver.empty() && driver.find("..") == std::string::npos) RegistryDeleteKey(kMachine, DriverKeyPath(driver));
  RegistryDeleteKey(kMachine, key);
}

// The devnode's driver key: the one it names, else a new one.
std::string EnsureDriverKey(const std::string& key, const std::string& class_guid, const std::string& hardware_id,
                            const std::string& inf_path) {
  std::string driver = RegistryReadString(kMachine, key, "Driver", 512);
  if (driver.empty() || RegistryKeyExists(kMachine, DriverKeyPath(driver)) != kRegOk) {
    driver.clear();
    for (int n = 0; n < 10000 && driver.empty(); ++n) {
      const std::string candidate = class_guid + "\\" + Instance(n);
      if (RegistryKeyExists(kMachine, DriverKeyPath(candidate)) != kRegOk) driver = candidate;
    }
    if (driver.empty()) return "";
  }
  const std::string path = DriverKeyPath(driver);
  if (RegistryWriteString(kMachine, path, "ComponentId", hardware_id) != kRegOk ||
      RegistryWriteString(kMachine, path, "DriverDesc", kDriverDesc) != kRegOk ||
      RegistryWriteString(kMachine, path, "MatchingDeviceId", hardware_id) != kRegOk ||
      RegistryWriteString(kMachine, path, "InfPath", inf_path) != kRegOk ||
      RegistryWriteString(kMachine, key, "Driver", driver) != kRegOk ||
      RegistryWriteString(kMachine, key, "DeviceDesc", kDriverDesc) != kRegOk) {
    return "";
  }
  return driver;
}

class LinuxDeviceSetup : public DeviceSetup {
 public:
  uint32_t ListPresent(const std::string& class_guid, std::vector<PresentDevice>* out) override {
    out->clear();
    listed_.clear();
    for (const auto& d : AllDevnodes()) {
      if (!class_guid.empty() && !SameText(d.class_guid, class_guid)) continue;
      if (!d.hardware_ids_read) continue;
      PresentDevice p;
      p.hardware_ids = d.hardware_ids;
      p.problem = Problem(d.key);
      out->push_back(std::move(p));
      listed_.push_back(d.key);
    }
    return 0;
  }

  uint32_t RemoveListed(size_t index) override {
    if (index >= listed_.size()) return kErrorInvalidParameter;
    RemoveDevnode(listed_[index]);
    return 0;
  }

  uint32_t CreateDevice(const std::string& class_guid, const std::string& device_id,
                        const std::string& hardware_id) override {
    if (class_guid.empty() || device_id.empty() || device_id.find_first_of("\\/.") != std::string::npos) {
      return kErrorInvalidParameter;
    }
    const std::string id_key = std::string(kEnumRoot) + "\\" + Upper(device_id);
    std::string key;
    for (int n = 0; n < 10000 && key.empty(); ++n) {
      if (RegistryKeyExists(kMachine, id_key + "\\" + Instance(n)) != kRegOk) key = id_key + "\\" + Instance(n);
    }
    const std::string tap = FreeInterfaceName();
    if (key.empty() || tap.empty()) return kErrorGenFailure;
    std::vector<uint8_t> ids(hardware_id.begin(), hardware_id.end());
    ids.push_back(0);
    ids.push_back(0);
    long r = RegistryWriteString(kMachine, key, "ClassGUID", class_guid);
    if (r == kRegOk) r = RegistryWriteValue(kMachine, key, "HardwareID", kRegMultiSz, ids.data(), ids.size());
    if (r == kRegOk) r = RegistryWriteString(kMachine, key, "Interface", tap);
    if (r != kRegOk) {
      RegistryDeleteKey(kMachine, key);
      return static_cast<uint32_t>(r);
    }
    std::printf("zrextra: creating the TAP %s\n", tap.c_str());
    if (uint32_t e = CreatePersistentTap(tap); e != 0) {
      RegistryDeleteKey(kMachine, key);
      return e;
    }
    created_ = key;
    return 0;
  }

  void RemoveCreated() override {
    if (created_.empty()) return;
    RemoveDevnode(created_);
    created_.clear();
  }

  uint32_t UpdateDriver(const std::string& hardware_id, const std::string& inf_path, bool* reboot) override {
    *reboot = false;
    struct stat st {};
    if (::stat(inf_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kErrorFileNotFound;
    const size_t slash = inf_path.rfind('/');
    const std::string host =
        (slash == std::string::npos ? std::string(".") : inf_path.substr(0, slash)) + "/" + kHostName;
    // The driver file of the package must be there to be copied.
    if (::access(host.c_str(), X_OK) != 0) return kErrorFileNotFound;

    bool any = false;
    bool served = false;  // one host serves the one control device
    for (const auto& d : AllDevnodes()) {
      if (!d.hardware_ids_read) continue;
      bool match = false;
      for (const auto& id : d.hardware_ids) match = match || SameText(id, hardware_id);
      if (!match) continue;
      any = true;
      StopHost(DevnodeHostPid(d.key));
      RegistryDeleteValue(kMachine, d.key, "HostPid");
      const std::string driver = EnsureDriverKey(d.key, d.class_guid, hardware_id, inf_path);
      if (driver.empty()) return kErrorGenFailure;
      const std::string tap = DevnodeInterface(d.key);
      if (tap.empty()) continue;  // a device without a wire never starts
      if (uint32_t e = CreatePersistentTap(tap); e != 0) {
        std::fprintf(stderr, "zrextra: the TAP %s cannot be made (error %u)\n", tap.c_str(), e);
        continue;
      }
      if (served) continue;
      const std::string instance = driver.substr(driver.rfind('\\') + 1);
      std::printf("zrextra: starting the driver host on %s\n", tap.c_str());
      std::fflush(stdout);
      std::string why;
      const uint32_t pid =
          StartHost(host, {"--tap", tap, "--socket", AdapterDeviceSocketPath(), "--instance", instance}, &why);
      if (pid == 0) {
        std::fprintf(stderr, "zrextra: the driver host did not start: %s\n", why.c_str());
        continue;
      }
      RegistryWriteDword(kMachine, d.key, "HostPid", pid);
      served = true;
    }
    return any ? 0 : kSetupErrorNoSuchDevinst;
  }

 private:
  std::vector<std::string> listed_;
  std::string created_;
};

}  // namespace

std::unique_ptr<DeviceSetup> OpenDeviceSetup() { return std::make_unique<LinuxDeviceSetup>(); }

bool DriverSigningSupported() { return true; }

std::string DriverPackageInf(const std::string& dir) { return dir + "/zreth/zreth.inf"; }

bool AskRunningProgramToClose() {
  // One attempt, as FindWindow looks once: no program listening means none
  // runs. The runtime folder is the program's own (folders.h).
  const std::string dir = RuntimeDir();
  if (dir.empty()) return false;
  const std::string path = dir + "/instance.sock";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool sent = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    static const char kLine[] = "close 2\n";
    sent = ::send(fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kLine - 1);
    // The program answers "ok" once it has taken the line; like a posted
    // message, the request counts as made either way.
    char answer[4] = {};
    if (sent) (void)::recv(fd, answer, 3, 0);
  }
  ::close(fd);
  return sent;
}

}  // namespace zr::os
