// zreth_host: the Linux stand-in for Windows loading the zreth driver.
//
// It loads the driver over the user-mode NDIS layer with one adapter whose
// configuration is the Net-class instance with ComponentId "zreth" (created
// when missing), binds that adapter to the TAP device zreth0 and serves the
// control device \\.\ZRETH on a Unix socket:
//   - TAP reader thread: every frame the kernel sends through zreth0 becomes a
//     miniport send (up to 64 frames per list).
//   - Receive indications are written to the TAP; link-state indications set
//     its carrier; the TAP's MAC is the adapter's current MAC.
//   - DeviceServer (device_server.cc) serves the control device's socket.
// The TAP carries a virtio-net header with checksum and TCP segmentation
// offloads (zr/os/tun_offload.h): the kernel hands the reader large TCP
// segments, cut into frames of the adapter's size before the driver sees
// them, and the writer joins the driver's consecutive segments of one
// connection into one write, so the kernel's stack runs once per segment
// run instead of once per frame; the driver and the program see the same
// 1,514-byte frames as over a plain TAP.
// SIGINT/SIGTERM stop it: connections close, the adapter pauses and halts,
// the driver unloads, and any verifier finding makes the exit status 3.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_server.h"
#include "kernel.h"
#include "zr/os/adapter_device.h"
#include "zr/os/registry.h"
#include "zr/os/tun_offload.h"
#include "zreth.h"

namespace zr::ndis {
namespace {

namespace offload = zr::os::tun_offload;
constexpr size_t kEthernetHeader = 14;

int g_stop_pipe[2] = {-1, -1};

void OnSignal(int) {
  char c = 1;
  ssize_t n = ::write(g_stop_pipe[1], &c, 1);
  (void)n;
}

// The adapter's Net-class instance: the one named by --instance (as the
// installer starts the host), else the first with ComponentId "zreth".
std::string FindOrCreateInstance(const std::string& named) {
  if (!named.empty()) {
    if (named.size() > 8 || named.find_first_not_of("0123456789") != std::string::npos) return "";
    return os::RegistryReadString(os::RegRoot::kLocalMachine, ConfigKeyPath(named), "ComponentId", 64) == "zreth"
               ? named
               : "";
  }
  std::vector<std::string> subkeys;
  os::RegistrySubkeys(os::RegRoot::kLocalMachine, kNetClassKey, &subkeys);
  for (const auto& k : subkeys) {
    if (os::RegistryReadString(os::RegRoot::kLocalMachine, ConfigKeyPath(k), "ComponentId", 64) == "zreth") return k;
  }
  for (int i = 0; i < 10000; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "%04d", i);
    if (os::RegistryKeyExists(os::RegRoot::kLocalMachine, ConfigKeyPath(name)) == os::kRegOk) continue;
    os::RegistryWriteString(os::RegRoot::kLocalMachine, ConfigKeyPath(name), "ComponentId", "zreth");
    os::RegistryWriteString(os::RegRoot::kLocalMachine, ConfigKeyPath(name), "DriverDesc", "Zorvane Network Adapter");
    return name;
  }
  return "";
}

// Writes the frames the driver indicates to the TAP on a thread of its own,
// so the thread that serves the control device (whose WRITEs indicate them)
// goes on to the next request while the kernel takes the frame in. The
// frames wait in a ring of kMaxFrames slots, each copied once into its slot
// and written from there (nothing allocated per frame); a full ring holds
// the indicating thread for a while, then the frame is dropped, as an
// overrun receive ring drops. The writer takes every frame queued at once;
// with the TAP's offloads on, consecutive segments of one TCP connection
// are joined into one gather write (zr/os/tun_offload.h).
// A serving thread calls Flush() once it has served all the requests it
// found, and the writer is woken then (or once kWakeAt frames wait), so the
// frames of one pass go together; a frame from any other thread wakes the
// writer at once. A frame that came after a quiet spell (none for kQuiet)
// and is all its pass indicated, with the writer idle, is written by the
// serving thread itself: a lone frame, a ping say, then does not wait for
// the writer thread to wake. `writing_` keeps the two writers apart, so
// frames reach the TAP in the order they were indicated. After a batch the
// writer looks for its next wake-up for kSpin before it sleeps.
class TapWriter {
 public:
  static constexpr size_t kMaxFrames = 1024;
  static constexpr size_t kSlot = 2048;  // the adapter's frames are 1,514 bytes at most
  TapWriter(int tap, bool vnet)
      : tap_(tap), vnet_(vnet), slots_(kMaxFrames * kSlot), lengths_(kMaxFrames), thread_([this] { Run(); }) {}
  ~TapWriter() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    room_.notify_all();
    thread_.join();
  }
  void Push(const uint8_t* data, size_t length) {
    if (length > kSlot) return;  // no frame of the adapter's: dropped, as a wire drops it
    std::unique_lock<std::mutex> lock(m_);
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = now - last_push_ >= kQuiet;
    last_push_ = now;
    if (queued_ + taken_ >= kMaxFrames) {
      ++waiting_;
      const bool room =
          room_.wait_for(lock, std::chrono::milliseconds(100), [&] { return queued_ + taken_ < kMaxFrames || stop_; });
      --waiting_;
      if (!room) return;
    }
    if (stop_) return;
    const size_t slot = (head_ + taken_ + queued_) % kMaxFrames;
    std::memcpy(&slots_[slot * kSlot], data, length);
    lengths_[slot] = length;
    lone_ = quiet && queued_ == 0 && !writing_;
    ++queued_;
    // Off a serving thread no Flush follows: the writer is woken now.
    const size_t wake_at = DeviceServer::OnServingThread() ? kWakeAt : 1;
    if (queued_ == wake_at && !writing_) Wake();
  }
  // The pass that indicated the queued frames is over.
  void Flush() {
    std::unique_lock<std::mutex> lock(m_);
    if (queued_ == 0 || writing_) return;
    if (!(lone_ && queued_ == 1)) {
      Wake();
      return;
    }
    const size_t slot = head_;
    taken_ = 1;
    queued_ = 0;
    writing_ = true;
    lock.unlock();
    WriteOne(&slots_[slot * kSlot], lengths_[slot]);
    lock.lock();
    head_ = (slot + 1) % kMaxFrames;
    taken_ = 0;
    writing_ = false;
    // Frames indicated meanwhile are the thread's.
    if (queued_ != 0 || stop_) Wake();
    if (waiting_ != 0) room_.notify_all();
  }

 private:
  static constexpr auto kQuiet = std::chrono::microseconds(100);
  static constexpr size_t kWakeAt = 16;
  // How long the writer looks for its next wake-up after a batch.
  static constexpr auto kSpin = std::chrono::microseconds(50);

  void Run() {
    std::vector<offload::Piece> batch;
    batch.reserve(kMaxFrames);
    for (;;) {
      size_t first, count;
      // In a stream the next pass ends moments after this batch: the writer
      // looks for its wake-up a while before it sleeps, so the serving thread
      // then wakes nobody (a frame pushed meanwhile without a wake-up waits
      // for the look to end, as it waited for the write before).
      const auto spin_end = std::chrono::steady_clock::now() + kSpin;
      while (!woken_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spin_end) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !writing_ && (queued_ != 0 || stop_); });
        if (queued_ == 0) return;
        woken_.store(false, std::memory_order_relaxed);
        // The queued frames are the writer's until it gives their slots back.
        first = head_;
        count = queued_;
        taken_ = count;
        queued_ = 0;
        writing_ = true;
      }
      batch.clear();
      for (size_t k = 0; k < count; ++k) {
        const size_t slot = (first + k) % kMaxFrames;
        batch.push_back({&slots_[slot * kSlot], lengths_[slot]});
      }
      if (vnet_) {
        offload::WriteJoined(batch.data(), batch.size(), kEthernetHeader, &scratch_,
                             [this](const offload::Piece* pieces, size_t n) { Gather(pieces, n); });
      } else {
        for (const auto& f : batch) Gather(&f, 1);
      }
      bool wake;
      {
        std::lock_guard<std::mutex> g(m_);
        head_ = (first + count) % kMaxFrames;
        taken_ = 0;
        writing_ = false;
        wake = waiting_ != 0;
      }
      if (wake) room_.notify_all();
    }
  }

  // Under m_: the writer is to take what is queued.
  void Wake() {
    woken_.store(true, std::memory_order_release);
    cv_.notify_one();  // no system call while the writer is looking (not waiting)
  }

  // One frame as it is (behind an empty virtio-net header with the offloads
  // on), from the serving thread.
  void WriteOne(const uint8_t* p, size_t n) {
    uint8_t header[offload::kVnetHeader] = {};
    const offload::Piece pieces[2] = {{header, sizeof header}, {p, n}};
    const int first = vnet_ ? 0 : 1;
    Gather(pieces + first, 2 - first);
  }

  // One write of the pieces, in order. A run of full frames has a few
  // dozen; one of many small segments is gathered into a buffer first.
  void Gather(const offload::Piece* pieces, size_t n) {
    constexpr size_t kMaxPieces = 128;
    iovec iov[kMaxPieces];
    if (n > kMaxPieces) {
      flat_.clear();
      for (size_t k = 0; k < n; ++k) flat_.insert(flat_.end(), pieces[k].data, pieces[k].data + pieces[k].size);
      iov[0] = {flat_.data(), flat_.size()};
      n = 1;
    } else {
      for (size_t k = 0; k < n; ++k) iov[k] = {const_cast<uint8_t*>(pieces[k].data), pieces[k].size};
    }
    ssize_t r;
    do {
      r = ::writev(tap_, iov, static_cast<int>(n));
    } while (r < 0 && errno == EINTR);
    (void)r;  // a frame the kernel refuses is lost, as on a wire
  }

  const int tap_;
  const bool vnet_;
  std::vector<uint8_t> scratch_;  // the writer thread's
  std::vector<uint8_t> flat_;     // the writer thread's
  std::mutex m_;
  std::condition_variable cv_;    // frames queued, or the stop
  std::condition_variable room_;  // slots given back
  // The slots from head_ on: taken_ frames being written, then queued_
  // frames waiting. Under m_, as is every field below.
  std::vector<uint8_t> slots_;
  std::vector<size_t> lengths_;
  size_t head_ = 0;
  size_t taken_ = 0;
  size_t queued_ = 0;
  size_t waiting_ = 0;  // threads waiting for room
  bool stop_ = false;
  bool writing_ = false;            // a batch or a lone frame is being written
  bool lone_ = false;               // the one frame queued came after a quiet spell
  std::atomic<bool> woken_{false};  // set under m_ with each wake-up
  std::chrono::steady_clock::time_point last_push_{};
  std::thread thread_;
};

// Opens the TAP with a virtio-net header and checksum and TCP segmentation
// offloads (*vnet true), or plain when the kernel refuses them.
int OpenTap(const std::string& name, bool* vnet) {
  for (bool offloads : {true, false}) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0));
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      return -1;
    }
    int size = static_cast<int>(offload::kVnetHeader);
    if (!offloads ||
        (::ioctl(fd, TUNSETVNETHDRSZ, &size) == 0 && ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) == 0)) {
      *vnet = offloads;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

void SetCarrier(int tap, bool up) {
  int on = up ? 1 : 0;
  if (::ioctl(tap, TUNSETCARRIER, &on) != 0) std::fprintf(stderr, "zreth_host: carrier: %s\n", std::strerror(errno));
}

bool SetMac(const std::string& name, const uint8_t* mac) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  ifr.ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
  std::memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
  bool ok = ::ioctl(s, SIOCSIFHWADDR, &ifr) == 0;
  ::close(s);
  return ok;
}

int Run(int argc, char** argv) {
  std::string tap_name = "zreth0";
  std::string socket_path = os::AdapterDeviceSocketPath();
  std::string instance_name;
  static const char kUsage[] = "usage: zreth_host [--tap NAME] [--socket PATH] [--instance NNNN]\n";
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("%s", kUsage);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "zreth_host: %s needs a value\n%s", a.c_str(), kUsage);
      return 2;
    }
    if (a == "--tap") {
      tap_name = argv[i + 1];
    } else if (a == "--socket") {
      socket_path = argv[i + 1];
    } else if (a == "--instance") {
      instance_name = argv[i + 1];
    } else {
      std::fprintf(stderr, "zreth_host: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 1;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  bool vnet = false;
  int tap = OpenTap(tap_name, &vnet);
  if (tap < 0) {
    std::fprintf(stderr, "zreth_host: cannot open TAP %s: %s\n", tap_name.c_str(), std::strerror(errno));
    return 1;
  }
  // Reads take what is queued without waiting (the reader polls first);
  // writes to a TAP never wait either way.
  ::fcntl(tap, F_SETFL, ::fcntl(tap, F_GETFL) | O_NONBLOCK);
  SetCarrier(tap, false);
  auto tap_writer = std::make_unique<TapWriter>(tap, vnet);
  TapWriter* writer = tap_writer.get();
  SetReceiveSink([writer](AdapterId, const uint8_t* data, size_t length) { writer->Push(data, length); });
  SetStatusSink([tap](AdapterId, NDIS_STATUS code, const void* buffer, size_t size) {
    if (code == NDIS_STATUS_LINK_STATE && size == sizeof(NDIS_LINK_STATE)) {
      SetCarrier(tap, static_cast<const NDIS_LINK_STATE*>(buffer)->MediaConnectState == MediaConnectStateConnected);
    }
  });

  std::string instance = FindOrCreateInstance(instance_name);
  AdapterId adapter = 0;
  AddAdapter(instance, &adapter);  // started from inside the driver's registration
  if (instance.empty() || LoadDriver(DriverEntry) != STATUS_SUCCESS ||
      AdapterInitStatus(adapter) != NDIS_STATUS_SUCCESS) {
    std::fprintf(stderr, "zreth_host: the driver did not start\n");
    UnloadDriver();
    return 1;
  }
  uint8_t mac[6] = {};
  ULONG done = 0, needed = 0;
  OidRequest(adapter, NdisRequestQueryInformation, OID_802_3_CURRENT_ADDRESS, mac, 6, &done, &needed);
  if (!SetMac(tap_name, mac)) std::fprintf(stderr, "zreth_host: cannot set the MAC of %s\n", tap_name.c_str());

  DeviceServer server;
  server.SetPassEnd([writer] { writer->Flush(); });
  std::string error;
  if (!server.Start(socket_path, &error)) {
    std::fprintf(stderr, "zreth_host: cannot serve %s: %s\n", socket_path.c_str(), error.c_str());
    UnloadDriver();
    return 1;
  }

  std::atomic<bool> stopping{false};
  std::thread tap_reader([&] {
    // One list of up to kBatch frames per send; the frame buffers are kept
    // from batch to batch (their capacity stays), so reading costs no
    // allocation.
    constexpr size_t kBatch = 64;
    std::vector<std::vector<Frame>> lists(1);
    std::vector<Frame>& frames = lists[0];
    std::vector<Frame> spare;
    std::vector<uint8_t> buffer(offload::kVnetHeader + 65536);
    // One frame into the batch, in a kept buffer.
    const offload::PacketOut add = [&](const uint8_t* p, size_t n) {
      if (spare.size() <= frames.size()) spare.resize(frames.size() + 1);
      frames.push_back(std::move(spare[frames.size()]));
      frames.back().assign(p, p + n);
    };
    bool more = false;  // the last batch was full: read again before polling
    // After a quiet spell the first frame goes to the driver alone, without
    // the read that would find the TAP empty: a lone frame (a ping) is
    // not held for it; a stream is batched as before.
    constexpr auto kQuiet = std::chrono::microseconds(100);
    auto last_send = std::chrono::steady_clock::time_point{};
    while (!stopping) {
      if (!more) {
        pollfd p[2] = {{tap, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) break;
      }
      const bool lone = !more && std::chrono::steady_clock::now() - last_send >= kQuiet;
      while (frames.size() < kBatch && !(lone && !frames.empty())) {
        ssize_t n = ::read(tap, buffer.data(), buffer.size());
        if (n <= 0) break;
        if (!vnet) {
          add(buffer.data(), static_cast<size_t>(n));
        } else if (static_cast<size_t>(n) > offload::kVnetHeader) {
          // A large TCP segment becomes the frames it stands for.
          offload::Expand(buffer.data() + offload::kVnetHeader, static_cast<size_t>(n) - offload::kVnetHeader,
                          offload::LoadVnetHeader(buffer.data()), kEthernetHeader, add);
        }
      }
      more = frames.size() >= kBatch;
      if (frames.empty()) continue;
      SendLists(adapter, lists);
      last_send = std::chrono::steady_clock::now();
      for (size_t i = 0; i < frames.size(); ++i) spare[i] = std::move(frames[i]);
      frames.clear();
    }
  });

  std::printf("zreth_host: ready tap=%s socket=%s mac=%02x:%02x:%02x:%02x:%02x:%02x\n", tap_name.c_str(),
              socket_path.c_str(), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  std::fflush(stdout);

  pollfd wait_stop{g_stop_pipe[0], POLLIN, 0};
  while (::poll(&wait_stop, 1, -1) < 0) {
  }
  stopping = true;
  server.Stop();
  tap_reader.join();
  PauseAdapter(adapter);
  UnloadDriver();
  SetReceiveSink(nullptr);
  SetStatusSink(nullptr);
  tap_writer.reset();  // its last frames are written before the TAP closes
  ::close(tap);
  std::vector<std::string> findings = Violations();
  for (const auto& v : findings) std::fprintf(stderr, "zreth_host: verifier: %s\n", v.c_str());
  std::printf("zreth_host: stopped, %zu verifier findings\n", findings.size());
  return findings.empty() ? 0 : 3;
}

}  // namespace
}  // namespace zr::ndis

int main(int argc, char** argv) { return zr::ndis::Run(argc, argv); }
