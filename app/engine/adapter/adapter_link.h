// The client's adapter link: the main program's end of the virtual Ethernet
// adapter. PlatformVpn (one per adapter session) moves the I/O thread's own
// answers (ARP, DHCP) from its queue to the I/O thread; ZNetThread (one per process)
// does the I/O on the control device \\.\ZRETH: link up, READs of frame
// batches and WRITEs, of each as many outstanding as the device takes (one
// on Windows, several on Linux), link down. Frames read from the
// adapter go through HandleAdapterFrame (frames.h); IPv4 packets for the
// tunnel go to SendPacketToServer; packets that come out of the tunnel are
// framed by the session's AdapterWriter and handed straight to the I/O
// thread's write queue.
//
// On Linux (a device that takes several WRITEs at once) a frame that finds
// nothing waiting to be issued before it (write queue empty, no frame held
// by the pump) is issued as a WRITE on the caller's thread, in one of the
// cycle's direct records (used in turn, up to kAdapterDirectWrites out at
// once) that the pump watches for the time limit like its own: a packet
// from the tunnel then costs no switch to the I/O thread, in a stream as
// for a lone one. When every direct record is out the caller waits for the
// oldest one a while (back-pressure on the session's reader). Windows
// keeps the one-READ, one-WRITE pump.
//
// Likewise, on a device whose completion hooks run on a thread of its own
// (Linux: the handle's reader), a READ that completes after a quiet spell
// (no READ or WRITE completed for kAdapterHookQuiet) with no batch waiting
// for the pump has its frames tunnelled by its hook, on that thread; the
// pump then only sends the READ again, woken for that once fewer than two
// READs are left out. A lone packet (a ping) then costs no
// switch to the I/O thread either. A stream goes through the pump as
// before: its reader thread keeps delivering completions while the pump
// tunnels. Batches are tunnelled in the order their READs were sent: a hook
// tunnels only the oldest outstanding READ (the device may complete a later
// one first) and only while the pump has no batch in hand or waiting, and
// the pump takes each READ only after the one before it.
//
// Ownership (all shared_ptr):
// - RunningAdapterLink() is the running PlatformVpn (a Slot), set at
//   construction and cleared by StopAdapterLink or when its run ends
//   (ClearIf). The link's thread holds its own reference while it runs.
// - CurrentAdapterWriter() is the running link's writer (a Slot). The writer
//   refers to its link weakly, so a packet written after the link has gone
//   is dropped, never written into a freed queue.
// - ZNetThread::Instance() is created by the first link and lives for the
//   process. For one cycle (one adapter session) it holds a strong reference
//   to the link it serves; completion hooks of the device requests only set
//   flags of the I/O thread, and the device is closed (which waits for every
//   completion) before the request records go away.
//
// Cycles: every start of the I/O thread is numbered. Ready and stop signals
// carry the number of the cycle they belong to, so a late ready or stop of an
// earlier session never satisfies or cancels a newer one.
//
// Stops: StopAdapterLink (or PlatformVpn::Stop) may come at any moment from
// any thread; it ends the link's queue, the ready wait and the I/O thread's
// waits for this cycle (link up, frames, a write). Every wait of the link
// ends on a stop or has a time limit.
//
// Threads and locks: the session's reader thread calls WritePacket, which
// issues the framed packet itself (above) or puts it straight into the I/O
// thread's write queue (ZNetThread's mutex, which also guards its flags and
// the direct WRITE's claim); the answers of the I/O
// thread itself (ARP, DHCP) go through the link's queue (its lock), whose
// thread moves them into the same write queue, so the I/O thread never
// waits on its own queue; the I/O thread
// does all device I/O without holding any lock. A READ's hook that tunnels
// its batch (above) calls out like the I/O thread, on the device's thread,
// holding no lock; the pump's end waits until no hook tunnels. No lock is
// held while another is taken, and none while calling out
// (SendPacketToServer, the UI).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/frames.h"
#include "engine/core/send_queue.h"
#include "engine/core/slot.h"
#include "engine/session/seams.h"
#include "zr/os/adapter_device.h"

namespace zr {

class PlatformVpn;
class AdapterWriter;
class ZNetThread;

// Wait limits (milliseconds) and the READ buffer size.
inline constexpr uint32_t kAdapterReadyWaitMs = 3000;
inline constexpr uint32_t kAdapterWriteWaitMs = 5000;
inline constexpr uint32_t kAdapterLinkDownWaitMs = 5000;
inline constexpr size_t kAdapterReadBuffer = 32768;
// A device that takes several READs at once (the Linux stand-in, whose
// requests carry up to 64 KB) gets READ buffers of this size instead: a
// stream's frames then cost half the READ round trips through the device.
inline constexpr size_t kAdapterReadBufferMany = 65536;
// The most WRITEs the pump keeps outstanding on a device that takes several
// (AdapterDevice::WritesInFlight); a device that takes one gets one.
inline constexpr size_t kAdapterMaxWritesInFlight = 64;
// The records for WRITEs issued on the caller's thread (see the file
// comment), at most as many as the device takes.
// A stream's frames wait for their completions' round trip through the
// device in these records: with too few, that round trip (the wake-ups of
// the device's threads) bounds the stream.
inline constexpr size_t kAdapterDirectWrites = 256;
// Likewise the READs (one on Windows): each has a read buffer of its own,
// and one buffer more is the batch in hand.
inline constexpr size_t kAdapterMaxReadsInFlight = 4;
// A READ's hook tunnels its batch itself when no READ or WRITE completed
// for this long before it (see the file comment).
inline constexpr auto kAdapterHookQuiet = std::chrono::microseconds(100);
// The I/O thread's write queue holds at most this many frames; the link's
// own queue counts as full above kAdapterQueueHighWater bytes, and the
// session's reader then waits (up to kAdapterBackPressureWaitMs) until the
// link's thread has taken it below the mark.
inline constexpr size_t kAdapterWriteQueueFrames = 512;
inline constexpr size_t kAdapterQueueHighWater = 512 * 1024;
inline constexpr uint32_t kAdapterBackPressureWaitMs = 500;

// The user texts of the adapter link.
inline constexpr char kTextNetworkClassNotFound[] = "Network class not found";
inline constexpr char kTextAdapterNotFound[] = "Zorvane Network Adapter not found on Windows";
inline constexpr char kTextDriverNotResponding[] =
    "Zorvane network driver not responding. Please try rebooting or reinstall.";
inline constexpr char kTextDriverNotDetected[] =
    "Zorvane network driver is not detected. Please reboot your computer or reinstall. (err=%d)";
inline constexpr char kTextDriverFailure[] =
    "Zorvane network driver failure. Please reboot your computer or reinstall. (err=%d)";
inline constexpr char kTextWriteTimeout[] =
    "Zorvane network driver write timeout. Please reboot your computer or reinstall.";
inline constexpr char kTextNetworkDriverError[] = "Network driver error.";
inline constexpr char kTextNetworkStartFailure[] = "Network start failure.";
inline constexpr char kTextGoneBeforeReady[] = "VPN gone before network ready.";
inline constexpr char kTextNetworkClosed[] = "Network closed.";
inline constexpr char kTextAdapterReady[] = "VPN adapter ready, waiting for DHCP...";
inline constexpr char kTextDhcpDone[] = "Dhcp successful, waiting for data...";

// The adapter's Net-class key (HKLM).
inline constexpr char kNetClassKeyPath[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";

// The MacAddress of the first Net-class instance whose ComponentId is
// "zreth" and whose MacAddress is exactly 6 bytes. False with the end text
// ("Network class not found", "Zorvane Network Adapter not found on
// Windows") otherwise. Shared with the adapter installer.
bool FindAdapterMacAddress(MacAddress* mac, std::string* error);

// Writes one 4-byte little-endian notice (the value's low byte) into the
// companion pipe; every failure is ignored.
void NotifyServicePipe(uint32_t value);

// What the link asks of the program. The defaults use the installed session
// hooks, the real device, registry, pipe and client session; tests override.
class AdapterLinkEnv {
 public:
  virtual ~AdapterLinkEnv() = default;
  virtual bool FindMac(MacAddress* mac, std::string* error) { return FindAdapterMacAddress(mac, error); }
  virtual std::shared_ptr<os::AdapterDevice> OpenDevice(uint32_t* error) { return os::OpenAdapterDevice(error); }
  // One IPv4 packet for the tunnel (valid during the call).
  virtual void SendPacketToServer(const uint8_t* packet, size_t length);
  // The packets of one READ's batch come between these two calls, so the
  // session sends them as one write (BeginPacketBatchToServer).
  virtual void BeginPacketBatch();
  virtual void EndPacketBatch();
  // "" when the first packet went into the tunnel; else why the link ended.
  virtual void NotifyVpnConnectResult(const std::string& text);
  virtual void SetClientStatusText(const std::string& text);
  virtual void OnClientDisconnected(const std::string& reason);
  virtual void ShowMessageBox(const std::string& text);
  virtual void NotifyServicePipe(uint32_t value) { zr::NotifyServicePipe(value); }
};

Slot<PlatformVpn>& RunningAdapterLink();
Slot<AdapterWriter>& CurrentAdapterWriter();

// One per adapter session: frames tunnel packets and queues frames on its
// link. Answers (ARP, DHCP) of the I/O thread come through FrameResponder.
class AdapterWriter : public FrameResponder {
 public:
  AdapterWriter(std::weak_ptr<PlatformVpn> owner, const MacAddress& adapter_mac)
      : owner_(std::move(owner)), adapter_mac_(adapter_mac) {}

  // One IPv4 packet from the tunnel: a frame from the gateway MAC to the
  // adapter MAC queued on the link. Releases the packet when it owns it.
  // False when the link is gone (the packet is dropped).
  bool WritePacket(PacketBuffer packet);
  // One IPv4 packet from the session's reader: framed and handed straight
  // to the I/O thread's write queue (waiting while that is full), without
  // the link's queue and thread in between. False (dropped) when the link
  // is gone or does not pump.
  bool WriteTunnelPacket(const uint8_t* packet, size_t length);
  // FrameResponder.
  void WriteFrame(const uint8_t* frame, size_t length) override;
  void WritePacket(const uint8_t* packet, size_t length) override;

  // True for the first call only (the first tunnelled packet of the run).
  bool TakeFirstPacket() { return !first_packet_.exchange(true); }
  bool first_packet() const { return first_packet_.load(); }
  const MacAddress& adapter_mac() const { return adapter_mac_; }
  // The link is over: later writes are dropped.
  void Detach();

 private:
  bool Queue(PacketBuffer& frame);

  std::mutex m_;  // owner_
  std::weak_ptr<PlatformVpn> owner_;
  const MacAddress adapter_mac_;
  std::atomic<bool> first_packet_{false};
};

class PlatformVpn : public ISendThread, public std::enable_shared_from_this<PlatformVpn> {
 public:
  // Makes the link the running one (a link still running is stopped) and
  // creates the process's I/O thread on first use. Start it with
  // CThread::Start.
  static std::shared_ptr<PlatformVpn> Create(std::shared_ptr<AdapterLinkEnv> env = nullptr);
  // Create + start (the client session's part once the tunnel is up).
  static std::shared_ptr<PlatformVpn> StartLink(std::shared_ptr<AdapterLinkEnv> env = nullptr);
  ~PlatformVpn() override;

  // Ends this link from any thread at any moment (see the file comment).
  void Stop();
  bool pumping() const { return pumping_.load(std::memory_order_acquire); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  uint64_t cycle() const { return cycle_.load(std::memory_order_acquire); }
  std::shared_ptr<AdapterWriter> writer() const;
  const std::shared_ptr<AdapterLinkEnv>& env() const { return env_; }
  // True while this link is the running one and pumps.
  bool IsReady() const;
  // The session reader's path: one frame straight into the I/O thread's
  // write queue, on the caller's thread (dropped unless this link runs,
  // pumps and the I/O thread is active).
  // The frame is `head` followed by `body` (which may be empty).
  bool WriteDirect(const uint8_t* head, size_t head_length, const uint8_t* body = nullptr, size_t body_length = 0);
  // Back-pressure for the session's reader: while the link's queue is above
  // its mark, waits until the link's thread takes it below, the link stops
  // pumping or `timeout_ms` pass. True when there is room.
  bool WaitForRoom(uint32_t timeout_ms);

 protected:
  void Run() override;
  // Moves one frame into the I/O thread's write queue (dropped unless this
  // link runs, pumps and the I/O thread is active); always all of it.
  int32_t Write(const uint8_t* data, int32_t length) override;

 private:
  explicit PlatformVpn(std::shared_ptr<AdapterLinkEnv> env, std::shared_ptr<ZNetThread> io);

  const std::shared_ptr<AdapterLinkEnv> env_;
  const std::shared_ptr<ZNetThread> io_;
  mutable std::mutex writer_lock_;
  std::shared_ptr<AdapterWriter> writer_;
  std::atomic<bool> pumping_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> cycle_{0};
  // WaitForRoom's: a count of the times the queue came down to its mark
  // while someone waited (room_m_ guards it), and how many wait.
  std::mutex room_m_;
  std::condition_variable room_cv_;
  uint64_t room_signals_ = 0;
  std::atomic<int> room_waiters_{0};
};

// The process's adapter I/O thread.
class ZNetThread : public CThread, public std::enable_shared_from_this<ZNetThread> {
 public:
  // The process's I/O thread, created and started on first use.
  static std::shared_ptr<ZNetThread> Instance();
  ZNetThread() = default;
  ~ZNetThread() override = default;

  // Link side. Asks for a new cycle serving `link`; returns its number.
  uint64_t RequestStart(std::shared_ptr<PlatformVpn> link);
  // Waits until cycle `cycle` is ready (true), its stop was asked, or the
  // time runs out (false).
  bool WaitReady(uint64_t cycle, uint32_t timeout_ms);
  // Ends cycle `cycle` (a later cycle is never affected).
  void RequestStop(uint64_t cycle);
  // Appends a copy of one frame to the write queue while cycle `cycle`
  // pumps, waiting while the queue is full; false (dropped) when the cycle
  // does not pump (any more).
  // The frame is `head` followed by `body` (which may be empty).
  bool QueueFrame(uint64_t cycle, const uint8_t* head, size_t head_length, const uint8_t* body = nullptr,
                  size_t body_length = 0);
  bool active() const { return active_.load(std::memory_order_acquire); }

  // Ends the thread once it is idle (tests; the process's own thread never
  // ends).
  void Shutdown();

 protected:
  void Run() override;

 private:
  struct Frame {
    std::unique_ptr<uint8_t[]> data;
    size_t length = 0;
  };
  // What a wait of the pump can return, in order of precedence.
  enum class Wake { kStop, kControlDone, kWriteQueued, kReadDone, kWriteDone, kTimeout };
  // The request records of one cycle: link switch, the READs, the WRITEs.
  struct CycleIo {
    os::AdapterIo control;
    os::AdapterIo direct[kAdapterDirectWrites];  // the WRITEs of TryWriteDirect
    os::AdapterIo reads[kAdapterMaxReadsInFlight];
    os::AdapterIo writes[kAdapterMaxWritesInFlight];
  };

  void RunCycle(const std::shared_ptr<PlatformVpn>& link, uint64_t cycle);
  void RunOpenCycle(os::AdapterDevice& device, CycleIo& io, const std::shared_ptr<PlatformVpn>& link, uint64_t cycle);
  // Returns when the pump must end (the caller then takes the link down).
  void PumpFrames(os::AdapterDevice& device, CycleIo& io, const std::shared_ptr<PlatformVpn>& link, uint64_t cycle);
  // Hands one READ's batch to the classifier.
  void HandleBatch(const std::shared_ptr<PlatformVpn>& link, const std::shared_ptr<AdapterWriter>& writer,
                   const uint8_t* batch, size_t bytes);
  bool StopAsked(uint64_t cycle) const;  // m_ held
  // Waits for one of the flags `mask` selects (or a stop), at most
  // timeout_ms; clears and returns the one taken.
  // A WRITE wake comes once `writes` records have completed.
  Wake WaitFor(uint64_t cycle, unsigned mask, uint32_t timeout_ms, size_t writes = 1);
  void SetFlag(unsigned flag);
  // A WRITE record's hook: marks record `slot` completed.
  void SetWriteDone(size_t slot);
  // The records completed since the last call (a bit per record).
  uint64_t TakeWritesDone();
  // The same for the READ records (their hook also sets the READ flag);
  // `tunnelled` gets a bit per record whose hook tunnelled its batch.
  void SetReadDone(size_t slot);
  unsigned TakeReadsDone(unsigned* tunnelled);
  // A READ record's hook on a device whose hooks run on its own thread:
  // tunnels the batch when the link is quiet and the pump holds no batch
  // (see the file comment), then marks the record completed as
  // SetReadDone does.
  void OnReadDoneInHook(size_t slot, const os::AdapterIo& io);
  // The pump is done with a batch its hook left to it.
  void PumpBatchDone();
  // Moves every queued frame to `out` (empty before).
  void TakeFrames(std::deque<Frame>* out);
  // A frame issued as a WRITE on the caller's thread, when the device takes
  // several WRITEs at once and nothing waits to be issued before it (the
  // write queue is empty, the pump holds no frame, no other caller is
  // issuing): true when issued. Waits a while when every direct record is
  // out.
  bool TryWriteDirect(uint64_t cycle, const uint8_t* head, size_t head_length, const uint8_t* body, size_t body_length);
  bool DirectIssuable(uint64_t cycle) const;  // m_ held
  // A direct record's hook: the record is free again.
  void SetDirectDone(size_t slot);
  // True while a direct WRITE is outstanding, with the time the oldest went
  // out.
  bool DirectWriteOutstanding(std::chrono::steady_clock::time_point* issued);

  static constexpr unsigned kFlagControl = 1, kFlagWriteQueued = 2, kFlagRead = 4, kFlagWrite = 8;

  mutable std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_:
  std::shared_ptr<PlatformVpn> start_link_;  // a start not yet taken
  uint64_t next_cycle_ = 0;                  // the number of the latest start
  uint64_t ready_cycle_ = 0;                 // the latest cycle that became ready
  uint64_t stop_cycle_ = 0;                  // every cycle up to this one is stopped
  uint64_t active_cycle_ = 0;                // the cycle that pumps (0: none)
  unsigned flags_ = 0;
  unsigned waiting_ = 0;      // the flags the pump waits for now
  size_t writes_wanted_ = 1;  // and the completed WRITEs it waits for
  uint64_t writes_done_ = 0;
  unsigned reads_done_ = 0;
  bool shutdown_ = false;
  std::deque<Frame> write_queue_;
  // TryWriteDirect's, while a pump runs on a device that takes several
  // WRITEs: the device and its records (null otherwise), how many of them
  // are used and the one to go out next (they go in turn), a flag per
  // record whose WRITE has not completed (and their count) and per record
  // used in this cycle, when each went out, a caller is issuing, the callers waiting
  // for records (direct_cv_), the frames the pump took from the queue and
  // has not issued yet, and whether the pump's end waits for the caller.
  os::AdapterDevice* direct_device_ = nullptr;
  os::AdapterIo* direct_ios_ = nullptr;
  size_t direct_count_ = 1;
  size_t direct_next_ = 0;
  std::atomic<bool> direct_out_[kAdapterDirectWrites] = {};  // read and changed without m_ too
  std::atomic<size_t> direct_outstanding_{0};                // how many of them are set
  bool direct_used_[kAdapterDirectWrites] = {};
  std::chrono::steady_clock::time_point direct_issued_[kAdapterDirectWrites];
  bool direct_busy_ = false;
  std::atomic<size_t> direct_room_waiters_{0};  // changed under m_
  size_t direct_wake_at_ = 0;                   // with the next one, the records they wait for
  bool direct_woken_ = false;                   // and they were woken
  std::condition_variable direct_cv_;
  size_t pump_held_ = 0;
  bool direct_waited_ = false;
  // OnReadDoneInHook's, while a pump runs on a device whose hooks run on
  // its own thread: the link and writer (null otherwise), each READ
  // record's buffer, the records whose hook tunnelled their batch, the
  // completed batches left to the pump and not yet handled by it, a hook
  // is tunnelling, the pump's end waits for it, when the last READ or
  // WRITE completed, the READs the pump keeps out (0: none yet), the
  // oldest of them not completed yet and those completed before it.
  std::shared_ptr<PlatformVpn> hook_link_;
  std::shared_ptr<AdapterWriter> hook_writer_;
  const uint8_t* hook_buffer_[kAdapterMaxReadsInFlight] = {};
  size_t hook_capacity_[kAdapterMaxReadsInFlight] = {};
  unsigned reads_tunnelled_ = 0;
  size_t pump_batches_ = 0;
  bool hook_busy_ = false;
  bool hook_waited_ = false;
  std::atomic<int64_t> last_done_{0};  // steady_clock ticks, set without m_ too
  size_t hook_reads_ = 0;
  size_t hook_oldest_ = 0;
  unsigned hook_completed_ = 0;

  std::atomic<bool> active_{false};
  // The READ buffers: the device fills one per outstanding READ while the
  // pump handles the batch of another.
  std::vector<uint8_t> read_buffers_[kAdapterMaxReadsInFlight + 1];
};

// Stops the running adapter link, if any (the page controller's stop).
void StopAdapterLink();

// The AdapterSink that plugs the link into the client session: StartAdapter
// starts a PlatformVpn with `env` (null: the defaults), IsReady tells whether
// the running link pumps, WritePacket frames a packet through the current
// writer. Install it as SessionHooks::adapter.
std::shared_ptr<AdapterSink> MakeAdapterLinkSink(std::shared_ptr<AdapterLinkEnv> env = nullptr);

}  // namespace zr
