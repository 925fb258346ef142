// The adapter link's threads against a fake control device: a whole session
// (link up, DHCP, first packet, frames both ways, stop), the failure texts,
// stops at awkward moments, and stale cycles. The fake completes requests
// on its own threads as the real backends may.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/adapter_link.h"
#include "unit/adapter/packets.h"

namespace zr::test {
namespace {

bool WaitUntil(const std::function<bool()>& pred, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class FakeDevice : public os::AdapterDevice {
 public:
  bool hold_connect = false;  // CONNECT stays pending until cancelled
  bool hold_write = false;    // WRITEs stay pending until cancelled
  // As on Linux: several WRITEs at once, so the link issues a WRITE on the
  // caller's thread when nothing waits before it, and completion hooks on
  // threads of the device's own, so a READ's hook may tunnel its batch.
  bool linux_like = false;

  // Two READs at once, filled only by CompleteTwoReversed.
  bool two_reads = false;

  size_t WritesInFlight() const override { return linux_like ? 8 : 1; }
  size_t ReadsInFlight() const override { return two_reads ? 2 : 1; }
  bool HooksOnOwnThread() const override { return linux_like; }

  uint32_t Control(uint32_t code, const void* input, size_t input_length, void* output, size_t output_length,
                   os::AdapterIo* io) override {
    std::unique_lock<std::mutex> lock(m_);
    codes_.push_back(code);
    switch (code) {
      case os::kIoctlZrethReadFrames:
        if (read_io_ && two_reads && !second_.io) {
          second_ = {io, static_cast<uint8_t*>(output), output_length};
          ++reads_;
          return os::kAdapterIoPending;
        }
        if (read_io_) return 170;  // a second READ
        read_io_ = io;
        read_out_ = static_cast<uint8_t*>(output);
        read_cap_ = output_length;
        read_caps_.push_back(output_length);
        ++reads_;
        lock.unlock();
        Deliver();
        return os::kAdapterIoPending;
      case os::kIoctlZrethWriteFrame: {
        const auto* p = static_cast<const uint8_t*>(input);
        written_.emplace_back(p, p + input_length);
        write_threads_.push_back(std::this_thread::get_id());
        if (hold_write) {
          held_.push_back(io);
          return os::kAdapterIoPending;
        }
        lock.unlock();
        io->Finish(0, 0);
        return os::kAdapterOk;
      }
      case os::kIoctlZrethConnect:
        if (hold_connect) {
          held_.push_back(io);
          return os::kAdapterIoPending;
        }
        lock.unlock();
        io->Finish(0, 0);
        return os::kAdapterOk;
      case os::kIoctlZrethDisconnect: {
        ++disconnects_;
        lock.unlock();
        CancelIo();
        io->Finish(0, 0);
        return os::kAdapterOk;
      }
      default:
        return 1;
    }
  }
  void CancelIo() override {
    std::vector<os::AdapterIo*> done;
    {
      std::lock_guard<std::mutex> g(m_);
      done.swap(held_);
      if (read_io_) done.push_back(read_io_);
      if (second_.io) done.push_back(second_.io);
      read_io_ = nullptr;
      second_ = {};
    }
    for (os::AdapterIo* io : done) io->Finish(os::kAdapterErrorAborted, 0);
  }
  void Close() override {
    CancelIo();
    // As the real backends do: no completion runs after Close returns.
    while (inflight_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    closed_ = true;
  }

  // A frame the system sends through the adapter.
  void Inject(const Bytes& frame) {
    {
      std::lock_guard<std::mutex> g(m_);
      queue_.push_back(frame);
    }
    Deliver();
  }
  // Completes the pending READ with a raw result.
  void CompleteRead(uint32_t error, uint32_t bytes) {
    os::AdapterIo* io;
    {
      std::lock_guard<std::mutex> g(m_);
      io = read_io_;
      read_io_ = nullptr;
    }
    if (io) io->Finish(error, bytes);
  }

  // With two READs out: `first` into the older and `second` into the newer,
  // the newer completed first, on one thread as the real device does. False
  // when the two READs are not out.
  bool CompleteTwoReversed(const Bytes& first, const Bytes& second) {
    os::AdapterIo* older;
    os::AdapterIo* newer;
    size_t n1, n2;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!read_io_ || !second_.io) return false;
      n1 = Pack(first, read_out_, read_cap_);
      n2 = Pack(second, second_.out, second_.cap);
      older = read_io_;
      newer = second_.io;
      read_io_ = nullptr;
      second_ = {};
    }
    newer->Finish(0, static_cast<uint32_t>(n2));
    older->Finish(0, static_cast<uint32_t>(n1));
    return true;
  }
  std::vector<size_t> read_caps() {
    std::lock_guard<std::mutex> g(m_);
    return read_caps_;
  }
  bool two_reads_pending() {
    std::lock_guard<std::mutex> g(m_);
    return read_io_ && second_.io;
  }

  std::vector<Bytes> written() {
    std::lock_guard<std::mutex> g(m_);
    return written_;
  }
  // The thread that issued each WRITE.
  std::vector<std::thread::id> write_threads() {
    std::lock_guard<std::mutex> g(m_);
    return write_threads_;
  }
  // Completes the held WRITEs, oldest first; how many there were.
  size_t CompleteHeldWrites() {
    std::vector<os::AdapterIo*> done;
    {
      std::lock_guard<std::mutex> g(m_);
      done.swap(held_);
    }
    for (os::AdapterIo* io : done) io->Finish(0, 0);
    return done.size();
  }
  size_t held() {
    std::lock_guard<std::mutex> g(m_);
    return held_.size();
  }
  int reads() {
    std::lock_guard<std::mutex> g(m_);
    return reads_;
  }
  int disconnects() {
    std::lock_guard<std::mutex> g(m_);
    return disconnects_;
  }
  bool read_pending() {
    std::lock_guard<std::mutex> g(m_);
    return read_io_ != nullptr;
  }
  bool closed() const { return closed_; }

 private:
  // One frame as a FrameBatch; its size.
  static size_t Pack(const Bytes& f, uint8_t* out, size_t cap) {
    if (4 + f.size() > cap) return 0;
    const uint32_t len = static_cast<uint32_t>(f.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(len >> (8 * i));
    std::memcpy(out + 4, f.data(), f.size());
    return 4 + f.size();
  }
  // Packs queued frames into the pending READ as a FrameBatch.
  void Deliver() {
    os::AdapterIo* io = nullptr;
    size_t n = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!read_io_ || queue_.empty() || two_reads) return;
      while (!queue_.empty() && n + 4 + queue_.front().size() <= read_cap_) {
        const Bytes& f = queue_.front();
        const uint32_t len = static_cast<uint32_t>(f.size());
        for (int i = 0; i < 4; ++i) read_out_[n + i] = static_cast<uint8_t>(len >> (8 * i));
        std::memcpy(read_out_ + n + 4, f.data(), f.size());
        n += 4 + f.size();
        queue_.erase(queue_.begin());
      }
      io = read_io_;
      read_io_ = nullptr;
    }
    ++inflight_;
    std::thread([this, io, n] {
      io->Finish(0, static_cast<uint32_t>(n));
      --inflight_;
    }).detach();
  }

  std::mutex m_;
  std::vector<uint32_t> codes_;
  std::vector<Bytes> queue_;
  std::vector<Bytes> written_;
  std::vector<std::thread::id> write_threads_;
  std::vector<os::AdapterIo*> held_;
  os::AdapterIo* read_io_ = nullptr;
  uint8_t* read_out_ = nullptr;
  size_t read_cap_ = 0;
  std::vector<size_t> read_caps_;  // every READ's output size
  struct HeldRead {
    os::AdapterIo* io = nullptr;
    uint8_t* out = nullptr;
    size_t cap = 0;
  } second_;  // the newer READ (two_reads)
  int reads_ = 0;
  int disconnects_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<int> inflight_{0};
};

class FakeEnv : public AdapterLinkEnv {
 public:
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  bool have_mac = true;
  uint32_t open_error = 0;

  bool FindMac(MacAddress* mac, std::string* error) override {
    if (!have_mac) {
      *error = kTextAdapterNotFound;
      return false;
    }
    *mac = kAdapterMac;
    return true;
  }
  std::shared_ptr<os::AdapterDevice> OpenDevice(uint32_t* error) override {
    Add("open");
    if (open_error) {
      *error = open_error;
      return nullptr;
    }
    return device;
  }
  void SendPacketToServer(const uint8_t* p, size_t n) override {
    std::lock_guard<std::mutex> g(m_);
    tunnelled_.emplace_back(p, p + n);
  }
  void NotifyVpnConnectResult(const std::string& t) override { Add("result:" + t); }
  void SetClientStatusText(const std::string& t) override { Add("status:" + t); }
  void OnClientDisconnected(const std::string& t) override { Add("disconnected:" + t); }
  void ShowMessageBox(const std::string& t) override { Add("box:" + t); }
  void NotifyServicePipe(uint32_t v) override { Add("pipe:" + std::to_string(v)); }

  void Add(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(line);
  }
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  std::vector<Bytes> tunnelled() {
    std::lock_guard<std::mutex> g(m_);
    return tunnelled_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
  std::vector<Bytes> tunnelled_;
};

const std::string kReady = std::string("status:") + kTextAdapterReady;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { TunnelAddresses::Reset(); }
  void TearDown() override {
    StopAdapterLink();
    for (auto& w : links_) EXPECT_TRUE(WaitUntil([&] { return w.expired(); })) << "a link thread did not end";
    EXPECT_TRUE(WaitUntil([] { return !ZNetThread::Instance()->active(); }));
  }

 public:
  std::shared_ptr<PlatformVpn> StartFor(const std::shared_ptr<FakeEnv>& env) { return Start(env); }

 protected:
  std::shared_ptr<PlatformVpn> Start(const std::shared_ptr<FakeEnv>& env) {
    std::shared_ptr<PlatformVpn> link = PlatformVpn::StartLink(env);
    links_.push_back(link);
    return link;
  }
  std::vector<std::weak_ptr<PlatformVpn>> links_;
};

Bytes ClientPacket(uint8_t tag) {
  IpFields ip;
  ip.src = TunnelAddresses::Defaults().client;
  ip.dst = Ipv4(192, 0, 2, 1);
  return Ipv4Packet(ip, Udp(4000, 4001, Bytes(8, tag)));
}

// The session's frames and packets both ways; with the pump doing all device
// I/O, and as on Linux.
void WholeSession(LinkTest* t, bool linux_like);

TEST_F(LinkTest, WholeSession) {
  for (bool linux_like : {false, true}) {
    SCOPED_TRACE(linux_like);
    WholeSession(this, linux_like);
    if (HasFatalFailure()) return;
  }
}

void WholeSession(LinkTest* t, bool linux_like) {
  TunnelAddresses::Reset();
  auto env = std::make_shared<FakeEnv>();
  env->device->linux_like = linux_like;
  auto link = t->StartFor(env);
  ASSERT_TRUE(WaitUntil([&] { return env->Count(kReady) == 1 && link->IsReady(); }));
  // One READ at a time: 32 KB READs.
  for (size_t cap : env->device->read_caps()) EXPECT_EQ(cap, kAdapterReadBuffer);
  auto sink = MakeAdapterLinkSink(env);
  EXPECT_TRUE(sink->IsReady());

  // DHCP: the OFFER is written into the adapter from the gateway MAC.
  env->device->Inject(DhcpBroadcastFrame(DhcpMessage({Opt(53, {1})})));
  ASSERT_TRUE(WaitUntil([&] { return env->device->written().size() == 1; }));
  Bytes offer = env->device->written()[0];
  ASSERT_EQ(offer.size(), 14 + 28 + kDhcpAnswerSize);
  EXPECT_EQ(0, std::memcmp(&offer[0], kAdapterMac.data(), 6));
  EXPECT_EQ(0, std::memcmp(&offer[6], kGatewayMac.data(), 6));
  EXPECT_EQ(Be16(&offer[12]), 0x0800);
  env->device->Inject(DhcpBroadcastFrame(DhcpMessage({Opt(53, {3})}, TunnelAddresses::Defaults().client)));
  ASSERT_TRUE(WaitUntil([&] { return env->Count(std::string("status:") + kTextDhcpDone) == 1; }));

  // Two packets for the tunnel in one batch, then one more: the first one
  // alone reports the connection and writes the pipe notice (gateway 10.x).
  env->device->Inject(Ethernet(kGatewayMac, 0x0800, ClientPacket(1)));
  env->device->Inject(Ethernet(kGatewayMac, 0x0800, ClientPacket(2)));
  env->device->Inject(Ethernet(kGatewayMac, 0x0800, ClientPacket(3)));
  ASSERT_TRUE(WaitUntil([&] { return env->tunnelled().size() == 3; }));
  EXPECT_EQ(env->tunnelled()[0], ClientPacket(1));
  EXPECT_EQ(env->Count("result:"), 1);
  EXPECT_EQ(env->Count("pipe:10"), 1);

  // A packet out of the tunnel becomes a frame in the adapter.
  const Bytes down = ClientPacket(9);
  sink->WritePacket(down.data(), down.size());
  ASSERT_TRUE(WaitUntil([&] { return env->device->written().size() == 3; }));
  const Bytes frame = env->device->written()[2];
  EXPECT_EQ(Bytes(frame.begin() + 14, frame.end()), down);

  StopAdapterLink();
  ASSERT_TRUE(WaitUntil([&] { return env->device->closed(); }));
  EXPECT_EQ(env->device->disconnects(), 1);
  EXPECT_TRUE(WaitUntil([&] { return env->Count("pipe:0") == 1; }));
  EXPECT_EQ(env->Count(std::string("disconnected:") + kTextNetworkClosed), 0);
  EXPECT_FALSE(sink->IsReady());
  sink->WritePacket(down.data(), down.size());  // no link: dropped
  EXPECT_EQ(env->device->written().size(), 3u);
}

TEST_F(LinkTest, StartFailures) {
  {
    auto env = std::make_shared<FakeEnv>();
    env->have_mac = false;
    Start(env);
    ASSERT_TRUE(WaitUntil([&] { return env->Count(std::string("result:") + kTextAdapterNotFound) == 1; }));
    EXPECT_EQ(env->Count("open"), 0);
  }
  {
    auto env = std::make_shared<FakeEnv>();
    env->open_error = 2;
    Start(env);
    ASSERT_TRUE(WaitUntil([&] { return env->Count(std::string("result:") + kTextDriverNotResponding) == 1; }, 6000));
    EXPECT_EQ(
        env->Count("box:Zorvane network driver is not detected. Please reboot your computer or reinstall. (err=2)"), 1);
    EXPECT_EQ(env->Count(std::string("disconnected:") + kTextNetworkDriverError), 1);
    EXPECT_EQ(env->Count("pipe:0"), 0);  // never got past the ready wait
  }
}

// Taken by the pump, or (as on Linux) by the READ's hook first.
TEST_F(LinkTest, ReadResultsOfFourBytesAndFewer) {
  for (bool linux_like : {false, true}) {
    SCOPED_TRACE(linux_like);
    auto env = std::make_shared<FakeEnv>();
    env->device->linux_like = linux_like;
    auto link = Start(env);
    ASSERT_TRUE(WaitUntil([&] { return link->IsReady() && env->device->read_pending(); }));
    const int reads = env->device->reads();
    env->device->CompleteRead(0, 4);  // a lone length field: walked, and read again
    ASSERT_TRUE(WaitUntil([&] { return env->device->reads() == reads + 1 && env->device->read_pending(); }));
    env->device->CompleteRead(0, 3);
    ASSERT_TRUE(WaitUntil([&] { return env->Count(std::string("disconnected:") + kTextNetworkClosed) == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return env->device->closed(); }));
    EXPECT_EQ(env->device->disconnects(), 1);
    StopAdapterLink();
  }
}

// As on Linux, a READ that completes after a quiet spell is tunnelled by its
// hook and the others by the pump; packets in bursts and after pauses of
// either side of that spell reach the tunnel all, once and in order.
TEST_F(LinkTest, BatchesKeepTheirOrderWhoeverTunnelsThem) {
#ifdef _WIN32
  GTEST_SKIP() << "READ hooks tunnel on Linux devices only";
#endif
  auto env = std::make_shared<FakeEnv>();
  env->device->linux_like = true;
  auto link = Start(env);
  ASSERT_TRUE(WaitUntil([&] { return link->IsReady(); }));
  auto packet = [](int i) {
    IpFields ip;
    ip.src = TunnelAddresses::Defaults().client;
    ip.dst = Ipv4(192, 0, 2, 1);
    return Ipv4Packet(ip, Udp(4000, 4001, Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
  };
  constexpr int kPackets = 1500;
  const int pauses_us[] = {0, 0, 0, 30, 0, 150, 0, 0, 400, 90, 0, 1000};
  for (int i = 0; i < kPackets; ++i) {
    env->device->Inject(Ethernet(kGatewayMac, 0x0800, packet(i)));
    const int pause = pauses_us[static_cast<size_t>(i) % std::size(pauses_us)];
    if (pause != 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
  }
  ASSERT_TRUE(WaitUntil([&] { return env->tunnelled().size() >= kPackets; }));
  const std::vector<Bytes> got = env->tunnelled();
  ASSERT_EQ(got.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], packet(i)) << i;
}

// A device with two READs out that completes the newer one first (the
// driver host may): after a quiet spell too, the older READ's packet goes
// into the tunnel first.
TEST_F(LinkTest, AReadCompletedBeforeAnOlderOneWaitsForIt) {
#ifdef _WIN32
  GTEST_SKIP() << "READ hooks tunnel on Linux devices only";
#endif
  auto env = std::make_shared<FakeEnv>();
  env->device->linux_like = true;
  env->device->two_reads = true;
  auto link = Start(env);
  for (uint8_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    ASSERT_TRUE(WaitUntil([&] { return link->IsReady() && env->device->two_reads_pending(); }));
    // Several READs at once: 64 KB each.
    for (size_t cap : env->device->read_caps()) EXPECT_EQ(cap, kAdapterReadBufferMany);
    std::this_thread::sleep_for(2 * kAdapterHookQuiet);  // quiet: a hook would tunnel
    const Bytes first = ClientPacket(static_cast<uint8_t>(2 * round + 1));
    const Bytes second = ClientPacket(static_cast<uint8_t>(2 * round + 2));
    ASSERT_TRUE(
        env->device->CompleteTwoReversed(Ethernet(kGatewayMac, 0x0800, first), Ethernet(kGatewayMac, 0x0800, second)));
    const size_t before = 2u * round;
    ASSERT_TRUE(WaitUntil([&] { return env->tunnelled().size() >= before + 2; }));
    const std::vector<Bytes> got = env->tunnelled();
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before], first);
    EXPECT_EQ(got[before + 1], second);
  }
}

// A WRITE that never completes, issued by the pump or (as on Linux) by the
// caller: the pump's time limit ends the link either way.
TEST_F(LinkTest, WriteThatNeverCompletesEndsThePump) {
  for (bool linux_like : {false, true}) {
    SCOPED_TRACE(linux_like);
    auto env = std::make_shared<FakeEnv>();
    env->device->hold_write = true;
    env->device->linux_like = linux_like;
    auto link = Start(env);
    ASSERT_TRUE(WaitUntil([&] { return link->IsReady(); }));
    env->device->Inject(Ethernet(
        kBroadcastMac, 0x0806, ArpRequest(1, TunnelAddresses::Defaults().client, TunnelAddresses::Defaults().gateway)));
    ASSERT_TRUE(WaitUntil([&] { return env->Count(std::string("box:") + kTextWriteTimeout) == 1; }, 8000));
    EXPECT_TRUE(WaitUntil([&] { return env->Count(std::string("disconnected:") + kTextNetworkClosed) == 1; }));
    ASSERT_EQ(env->device->written().size(), 1u);
    EXPECT_EQ(env->device->written()[0].size(), kArpAnswerFrame);
    StopAdapterLink();
    ASSERT_TRUE(WaitUntil([&] { return env->device->closed(); }));
  }
}

// A session reader that finds the link's queue above its mark waits for
// room; a stop lets it go on at once, however long it was ready to wait.
TEST_F(LinkTest, AReaderWaitingForRoomGoesOnWhenTheLinkStops) {
  auto env = std::make_shared<FakeEnv>();
  env->device->hold_write = true;  // the first WRITE never completes: nothing drains
  auto link = Start(env);
  ASSERT_TRUE(WaitUntil([&] { return link->IsReady(); }));
  EXPECT_TRUE(link->WaitForRoom(10000));  // below the mark: at once
  auto writer = link->writer();
  ASSERT_TRUE(writer);
  const Bytes packet(1400, 0x33);
  // More than the I/O thread takes in (its write queue and the frames in
  // hand) and the link's mark together.
  for (int i = 0; i < 2500; ++i) writer->WritePacket(packet.data(), packet.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(link->IsAboveHighWater());
  std::atomic<bool> back{false};
  std::thread reader([&] {
    link->WaitForRoom(10000);
    back = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(back.load());
  const auto t0 = std::chrono::steady_clock::now();
  StopAdapterLink();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

// The session's packets go straight into the I/O thread's write queue; a
// reader held there by a full queue (the device takes nothing) goes on at
// a stop, and what it writes afterwards is dropped.
TEST_F(LinkTest, AReaderHeldByAFullWriteQueueGoesOnWhenTheLinkStops) {
  auto env = std::make_shared<FakeEnv>();
  env->device->hold_write = true;
  auto link = Start(env);
  ASSERT_TRUE(WaitUntil([&] { return link->IsReady(); }));
  auto sink = MakeAdapterLinkSink(env);
  const Bytes packet = ClientPacket(5);
  std::atomic<int> written{0};
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      sink->WritePacket(packet.data(), packet.size());
      ++written;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return env->device->written().size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int held_at = written.load();
  EXPECT_LT(held_at, 2000);  // the queue is full: the reader waits
  const auto t0 = std::chrono::steady_clock::now();
  StopAdapterLink();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  const std::vector<Bytes> frames = env->device->written();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Bytes(frames[0].begin() + 14, frames[0].end()), packet);
}

// As on Linux: the session's packets go out as WRITEs on its own thread,
// as many at once as the device takes; with all of them out the reader
// waits until some complete, and goes on at once at a stop. Frames keep
// their order throughout.
TEST_F(LinkTest, TheSessionsWritesGoOutOnItsThreadAsManyAtOnceAsTheDeviceTakes) {
#ifdef _WIN32
  GTEST_SKIP() << "WRITEs on the caller's thread on Linux devices only";
#endif
  auto env = std::make_shared<FakeEnv>();
  env->device->linux_like = true;
  env->device->hold_write = true;
  auto link = Start(env);
  ASSERT_TRUE(WaitUntil([&] { return link->IsReady(); }));
  auto sink = MakeAdapterLinkSink(env);
  const size_t in_flight = env->device->WritesInFlight();
  constexpr int kPackets = 100;
  std::thread::id reader_id;
  std::thread reader([&] {
    reader_id = std::this_thread::get_id();
    for (int i = 0; i < kPackets; ++i) {
      const Bytes packet = ClientPacket(static_cast<uint8_t>(i));
      sink->WritePacket(packet.data(), packet.size());
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return env->device->written().size() == in_flight; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(env->device->written().size(), in_flight);  // every record is out: the reader waits
  // Completions let it go on, a run of frames at a time.
  ASSERT_TRUE(WaitUntil([&] {
    env->device->CompleteHeldWrites();
    return env->device->written().size() == kPackets;
  }));
  reader.join();
  const std::vector<Bytes> frames = env->device->written();
  const std::vector<std::thread::id> threads = env->device->write_threads();
  for (int i = 0; i < kPackets; ++i) {
    const Bytes& f = frames[static_cast<size_t>(i)];
    EXPECT_EQ(Bytes(f.begin() + 14, f.end()), ClientPacket(static_cast<uint8_t>(i))) << i;
    EXPECT_EQ(threads[static_cast<size_t>(i)], reader_id) << i;
  }

  // Every record out again, and a reader waiting for one: a stop lets it
  // go on at once, and what it wrote afterwards is dropped.
  ASSERT_TRUE(WaitUntil([&] { return env->device->CompleteHeldWrites() == 0 && env->device->held() == 0; }));
  std::atomic<bool> done{false};
  std::thread blocked([&] {
    for (int i = 0; i < 2 * static_cast<int>(in_flight); ++i) {
      const Bytes packet = ClientPacket(static_cast<uint8_t>(i));
      sink->WritePacket(packet.data(), packet.size());
    }
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return env->device->held() == in_flight; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  const auto t0 = std::chrono::steady_clock::now();
  StopAdapterLink();
  blocked.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(env->device->written().size(), kPackets + in_flight);
  ASSERT_TRUE(WaitUntil([&] { return env->device->closed(); }));
}

// A stop while the link-up request hangs ends everything at once; the next
// session is not disturbed by anything of the first.
TEST_F(LinkTest, StopWhileLinkUpHangsAndTheNextSessionRuns) {
  auto env1 = std::make_shared<FakeEnv>();
  env1->device->hold_connect = true;
  auto link1 = Start(env1);
  ASSERT_TRUE(WaitUntil([&] { return env1->Count("open") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  StopAdapterLink();
  ASSERT_TRUE(WaitUntil([&] { return env1->device->closed(); }, 2000));
  std::weak_ptr<PlatformVpn> w1 = link1;
  const uint64_t cycle1 = link1->cycle();
  link1.reset();
  ASSERT_TRUE(WaitUntil([&] { return w1.expired(); }, 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(env1->Count(std::string("result:") + kTextDriverNotResponding), 0);

  auto env2 = std::make_shared<FakeEnv>();
  auto link2 = Start(env2);
  ASSERT_TRUE(WaitUntil([&] { return link2->IsReady(); }));
  EXPECT_GT(link2->cycle(), cycle1);
  // A late stop or ready wait of the earlier cycle changes nothing.
  ZNetThread::Instance()->RequestStop(cycle1);
  EXPECT_FALSE(ZNetThread::Instance()->WaitReady(cycle1, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(link2->IsReady());
  EXPECT_FALSE(env2->device->closed());
  env2->device->Inject(Ethernet(kGatewayMac, 0x0800, ClientPacket(5)));
  EXPECT_TRUE(WaitUntil([&] { return env2->tunnelled().size() == 1; }));
}

// Stops at every stage of a session's start: each ends the link promptly.
TEST_F(LinkTest, StopAtAnyMomentEndsTheLink) {
  for (int delay_us : {0, 50, 200, 1000, 5000, 20000}) {
    auto env = std::make_shared<FakeEnv>();
    std::weak_ptr<PlatformVpn> w = Start(env);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    StopAdapterLink();
    EXPECT_TRUE(WaitUntil([&] { return w.expired(); }, 2000)) << delay_us;
    EXPECT_TRUE(WaitUntil([&] { return env->Count("open") == 0 || env->device->closed(); }, 2000)) << delay_us;
    EXPECT_EQ(env->Count(std::string("result:") + kTextDriverNotResponding), 0) << delay_us;
  }
}

// A second link replaces the first: the first is stopped, the second runs.
TEST_F(LinkTest, NewLinkReplacesTheRunningOne) {
  auto env1 = std::make_shared<FakeEnv>();
  auto link1 = Start(env1);
  ASSERT_TRUE(WaitUntil([&] { return link1->IsReady(); }));
  auto env2 = std::make_shared<FakeEnv>();
  auto link2 = Start(env2);
  EXPECT_TRUE(link1->stopped());
  ASSERT_TRUE(WaitUntil([&] { return link2->IsReady(); }));
  EXPECT_TRUE(env1->device->closed());
  // The first link's thread says its notice as it ends, on its own time.
  EXPECT_TRUE(WaitUntil([&] { return env1->Count("pipe:0") == 1; }));
  EXPECT_EQ(env1->Count("pipe:0"), 1);
}

}  // namespace
}  // namespace zr::test
