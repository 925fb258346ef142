// The main program's control-device client (zr/os/adapter_device.h) against
// the driver served on a Unix socket by DeviceServer, as the driver host
// serves it, over both transports (the shared-memory rings and plain
// messages): overlapped-style requests, cancellation, close with a request
// pending, long streams that wrap the rings, a block of shared memory the
// host must not trust, the pass-end hook after what a pass indicated, and
// the FrameBatch walker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device_server.h"
#include "kernel.h"
#include "zr/os/adapter_device.h"
#include "zr/os/adapter_ring.h"
#include "zr/wire.h"
#include "zreth.h"

namespace zr::ndis {
namespace {

// The parameter is the transport: "rings" or "messages".
class DeviceClientTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "messages") {
      setenv("ZORVANE_ZRETH_MESSAGES", "1", 1);
    } else {
      unsetenv("ZORVANE_ZRETH_MESSAGES");
    }
    dir_ = std::filesystem::temp_directory_path() / ("zr-dc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "reg");
    setenv("ZORVANE_ROOT", (dir_ / "reg").c_str(), 1);
    socket_ = (dir_ / "sock" / "ZRETH").string();
    setenv("ZORVANE_ZRETH_SOCKET", socket_.c_str(), 1);
    ClearViolations();
    SetReceiveSink([this](AdapterId, const uint8_t* d, size_t n) {
      std::lock_guard<std::mutex> lock(m_);
      received_.emplace_back(d, d + n);
      if (!DeviceServer::OnServingThread()) ++off_serving_thread_;
      indicating_thread_ = std::this_thread::get_id();
      ++unflushed_;
    });
    // What the driver host's TAP writer relies on: the thread that indicated
    // frames runs the pass-end hook after them.
    server_.SetPassEnd([this] {
      std::lock_guard<std::mutex> lock(m_);
      if (std::this_thread::get_id() == indicating_thread_) unflushed_ = 0;
    });
    SetStatusSink([this](AdapterId, NDIS_STATUS code, const void* b, size_t n) {
      std::lock_guard<std::mutex> lock(m_);
      if (code == NDIS_STATUS_LINK_STATE && n == sizeof(NDIS_LINK_STATE)) {
        links_.push_back(static_cast<const NDIS_LINK_STATE*>(b)->MediaConnectState);
      }
    });
    ASSERT_EQ(LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(AddAdapter("0000", &adapter_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(RestartAdapter(adapter_), NDIS_STATUS_SUCCESS);
    std::string error;
    ASSERT_TRUE(server_.Start(socket_, &error)) << error;
  }

  void TearDown() override {
    server_.Stop();
    UnloadDriver();
    for (const auto& v : Violations()) ADD_FAILURE() << "verifier: " << v;
    EXPECT_TRUE(LiveObjects().empty());
    SetReceiveSink(nullptr);
    SetStatusSink(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    unsetenv("ZORVANE_ROOT");
    unsetenv("ZORVANE_ZRETH_SOCKET");
    unsetenv("ZORVANE_ZRETH_MESSAGES");
  }

  // The device opened with its link up; null (after a failure) otherwise.
  std::shared_ptr<os::AdapterDevice> OpenLinkedUp() {
    uint32_t error = 0;
    auto dev = os::OpenAdapterDevice(&error);
    EXPECT_TRUE(dev) << error;
    if (!dev) return nullptr;
    os::AdapterIo up;
    dev->LinkUp(&up);
    EXPECT_TRUE(up.Wait(5000));
    if (!up.Done()) return nullptr;
    return dev;
  }

  std::vector<int> Links() {
    std::lock_guard<std::mutex> lock(m_);
    return links_;
  }
  size_t ReceivedCount() {
    std::lock_guard<std::mutex> lock(m_);
    return received_.size();
  }
  // Frames indicated that no pass end followed yet.
  size_t Unflushed() {
    std::lock_guard<std::mutex> lock(m_);
    return unflushed_;
  }

  std::filesystem::path dir_;
  std::string socket_;
  DeviceServer server_;
  AdapterId adapter_ = 0;
  std::mutex m_;
  std::vector<std::vector<uint8_t>> received_;
  std::vector<int> links_;
  size_t off_serving_thread_ = 0;  // frames indicated on a thread that serves no connection
  std::thread::id indicating_thread_;
  size_t unflushed_ = 0;
};

TEST_P(DeviceClientTest, RequestsRoundTripThroughTheSocket) {
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  uint32_t error = 99;
  auto dev = os::OpenAdapterDevice(&error);
  ASSERT_TRUE(dev) << error;
  os::AdapterIo up;
  ASSERT_EQ(dev->LinkUp(&up), os::kAdapterIoPending);
  ASSERT_TRUE(up.Wait(5000));
  EXPECT_EQ(up.error(), 0u);
  EXPECT_EQ(Links(), std::vector<int>{MediaConnectStateConnected});

  // A READ waits for the next frame; its hook runs once.
  std::vector<uint8_t> buffer(32768);
  os::AdapterIo read;
  int hooks = 0;
  read.on_complete = [&hooks] { ++hooks; };
  ASSERT_EQ(dev->ReadFrames(buffer.data(), buffer.size(), &read), os::kAdapterIoPending);
  EXPECT_FALSE(read.Wait(100));
  Frame frame(300, 0x42);
  SendFrame(adapter_, frame);
  ASSERT_TRUE(read.Wait(5000));
  EXPECT_EQ(read.error(), 0u);
  EXPECT_EQ(read.bytes(), 304u);
  EXPECT_EQ(hooks, 1);
  std::vector<std::vector<uint8_t>> frames;
  os::ForEachBatchFrame(buffer.data(), read.bytes(),
                        [&](const uint8_t* f, size_t n) { frames.emplace_back(f, f + n); });
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], frame);

  // A WRITE of 2,000 bytes: 1,514 reach the stack, no output comes back.
  std::vector<uint8_t> big(2000, 0x17);
  os::AdapterIo write;
  ASSERT_EQ(dev->WriteFrame(big.data(), big.size(), &write), os::kAdapterIoPending);
  ASSERT_TRUE(write.Wait(5000));
  EXPECT_EQ(write.error(), 0u);
  EXPECT_EQ(write.bytes(), 0u);
  ASSERT_EQ(ReceivedCount(), 1u);
  EXPECT_EQ(received_[0].size(), 1514u);

  // Cancelling a waiting READ completes it as aborted.
  read.Reset();
  ASSERT_EQ(dev->ReadFrames(buffer.data(), buffer.size(), &read), os::kAdapterIoPending);
  EXPECT_FALSE(read.Wait(50));
  dev->CancelIo();
  ASSERT_TRUE(read.Wait(5000));
  EXPECT_EQ(read.error(), os::kAdapterErrorAborted);

  os::AdapterIo down;
  ASSERT_EQ(dev->LinkDown(&down), os::kAdapterIoPending);
  ASSERT_TRUE(down.Wait(5000));
  EXPECT_EQ(down.error(), 0u);
  EXPECT_EQ(Links().back(), MediaConnectStateDisconnected);
  dev->Close();
}

TEST_P(DeviceClientTest, WritesInFlightCompleteOnceEachAndReachTheStackInOrder) {
  uint32_t error = 99;
  auto dev = os::OpenAdapterDevice(&error);
  ASSERT_TRUE(dev) << error;
  ASSERT_GT(dev->WritesInFlight(), 1u);
  os::AdapterIo up;
  ASSERT_EQ(dev->LinkUp(&up), os::kAdapterIoPending);
  ASSERT_TRUE(up.Wait(5000));
  // 300 WRITEs issued without waiting (every tenth empty, which the driver
  // refuses), so the host serves them in batches and answers each batch's
  // completions together. Every other frame goes as a head and a body, cut at a
  // different place each time (an empty head or body included).
  constexpr int kWrites = 300;
  std::vector<std::unique_ptr<os::AdapterIo>> ios;
  std::vector<int> hooks(kWrites, 0);
  for (int i = 0; i < kWrites; ++i) {
    ios.push_back(std::make_unique<os::AdapterIo>());
    ios.back()->on_complete = [&hooks, i] { ++hooks[static_cast<size_t>(i)]; };
    std::vector<uint8_t> frame(i % 10 == 9 ? 0 : 60 + i % 7, static_cast<uint8_t>(i));
    if (i % 2 == 0) {
      ASSERT_EQ(dev->WriteFrame(frame.data(), frame.size(), ios.back().get()), os::kAdapterIoPending);
    } else {
      const size_t cut = std::min(frame.size(), static_cast<size_t>(i % 23));
      ASSERT_EQ(dev->WriteFrameFrom(frame.data(), cut, frame.data() + cut, frame.size() - cut, ios.back().get()),
                os::kAdapterIoPending);
    }
  }
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(ios[static_cast<size_t>(i)]->Wait(5000)) << i;
    EXPECT_EQ(ios[static_cast<size_t>(i)]->error(), i % 10 == 9 ? 87u : 0u) << i;  // ERROR_INVALID_PARAMETER
    EXPECT_EQ(hooks[static_cast<size_t>(i)], 1) << i;
  }
  // Every frame was indicated on the serving thread, which ran the pass-end
  // hook after the last one.
  for (int i = 0; i < 500 && Unflushed() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Unflushed(), 0u);
  std::lock_guard<std::mutex> lock(m_);
  EXPECT_EQ(off_serving_thread_, 0u);
  ASSERT_EQ(received_.size(), static_cast<size_t>(kWrites - kWrites / 10));
  size_t at = 0;
  for (int i = 0; i < kWrites; ++i) {
    if (i % 10 == 9) continue;
    EXPECT_EQ(received_[at], std::vector<uint8_t>(60 + i % 7, static_cast<uint8_t>(i))) << i;
    ++at;
  }
}

TEST_P(DeviceClientTest, ClosingWithAReadPendingEndsItAndResetsTheChannel) {
  uint32_t error = 0;
  auto dev = os::OpenAdapterDevice(&error);
  ASSERT_TRUE(dev);
  os::AdapterIo up, read;
  std::vector<uint8_t> buffer(32768);
  dev->LinkUp(&up);
  ASSERT_TRUE(up.Wait(5000));
  ASSERT_EQ(dev->ReadFrames(buffer.data(), buffer.size(), &read), os::kAdapterIoPending);
  EXPECT_FALSE(read.Wait(50));
  dev->Close();
  ASSERT_TRUE(read.Done());
  EXPECT_EQ(read.error(), os::kAdapterErrorAborted);
  // The host closes the handle: the driver reports the link down.
  for (int i = 0; i < 200 && Links().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Links(), (std::vector<int>{MediaConnectStateConnected, MediaConnectStateDisconnected}));
  // Requests on a closed handle are refused.
  os::AdapterIo late;
  EXPECT_EQ(dev->LinkUp(&late), os::kAdapterErrorInvalidHandle);

  // The handle takes ReadsInFlight() READs (they wait); one more while they
  // wait is refused by the driver (ERROR_BUSY), as a second READ is where
  // the device takes one.
  auto again = os::OpenAdapterDevice(&error);
  ASSERT_TRUE(again);
  const size_t reads = again->ReadsInFlight();
  ASSERT_GE(reads, 1u);
  std::vector<os::AdapterIo> waiting(reads);
  std::vector<std::vector<uint8_t>> buffers(reads + 1, std::vector<uint8_t>(32768));
  for (size_t i = 0; i < reads; ++i) {
    ASSERT_EQ(again->ReadFrames(buffers[i].data(), buffers[i].size(), &waiting[i]), os::kAdapterIoPending);
  }
  os::AdapterIo extra;
  ASSERT_EQ(again->ReadFrames(buffers[reads].data(), buffers[reads].size(), &extra), os::kAdapterIoPending);
  ASSERT_TRUE(extra.Wait(5000));
  EXPECT_EQ(extra.error(), 170u);
  for (auto& w : waiting) EXPECT_FALSE(w.Done());
  again.reset();  // the last reference closes the handle
  for (auto& w : waiting) {
    EXPECT_TRUE(w.Done());
    EXPECT_EQ(w.error(), os::kAdapterErrorAborted);
  }
}

TEST_P(DeviceClientTest, ReadsInFlightCompleteInOrderAndCancelTogether) {
  auto dev = OpenLinkedUp();
  ASSERT_TRUE(dev);
  const size_t reads = dev->ReadsInFlight();
  // Rounds of `reads` READs sent together, then frames one by one: each READ
  // takes the frame sent while it was the oldest waiting, in the order sent.
  std::vector<os::AdapterIo> ios(reads);
  std::vector<std::vector<uint8_t>> buffers(reads, std::vector<uint8_t>(32768));
  uint8_t next = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < reads; ++i) {
      ios[i].Reset();
      ASSERT_EQ(dev->ReadFrames(buffers[i].data(), buffers[i].size(), &ios[i]), os::kAdapterIoPending);
    }
    for (size_t i = 0; i < reads; ++i) {
      SendFrame(adapter_, Frame(100 + i, next));
      ASSERT_TRUE(ios[i].Wait(5000)) << round << " " << i;
      ASSERT_EQ(ios[i].error(), 0u);
      ASSERT_EQ(ios[i].bytes(), 104u + i);
      EXPECT_EQ(buffers[i][4], next) << round << " " << i;
      for (size_t later = i + 1; later < reads; ++later) EXPECT_FALSE(ios[later].Done());
      ++next;
    }
  }
  // CancelIo ends every waiting READ, the driver's and those held back.
  for (size_t i = 0; i < reads; ++i) {
    ios[i].Reset();
    ASSERT_EQ(dev->ReadFrames(buffers[i].data(), buffers[i].size(), &ios[i]), os::kAdapterIoPending);
  }
  dev->CancelIo();
  for (auto& io : ios) {
    ASSERT_TRUE(io.Wait(5000));
    EXPECT_EQ(io.error(), os::kAdapterErrorAborted);
  }
  dev->Close();
}

TEST_P(DeviceClientTest, CompletionsOfAStreamOfReadsArriveInTheOrderTheReadsWereSent) {
  auto dev = OpenLinkedUp();
  ASSERT_TRUE(dev);
  const size_t reads = dev->ReadsInFlight();
  // Frames arrive without pause while every READ that completes is sent
  // again at once, so a READ's completion meets the next READ's dispatch.
  // The completions must reach the client in the order of their READs, and
  // so must the frames they carry.
  struct Slot {
    os::AdapterIo io;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(32768);
    uint64_t seq = 0;
  };
  std::vector<Slot> slots(reads);
  std::mutex m;
  std::vector<uint64_t> order;   // READ sequence numbers, in completion order
  std::vector<uint32_t> frames;  // frame numbers, in completion order
  std::atomic<bool> stop{false};
  uint64_t issued = 0;
  auto issue = [&](Slot& slot) {
    slot.io.Reset();
    slot.seq = issued++;
    slot.io.on_complete = [&m, &order, &frames, &slot] {
      if (slot.io.error() != 0) return;  // the cancels at the end
      std::lock_guard<std::mutex> lock(m);
      order.push_back(slot.seq);
      os::ForEachBatchFrame(slot.buffer.data(), slot.io.bytes(),
                            [&](const uint8_t* f, size_t) { frames.push_back(wire::LoadLe32(f)); });
    };
    return dev->ReadFrames(slot.buffer.data(), slot.buffer.size(), &slot.io);
  };
  for (Slot& slot : slots) ASSERT_EQ(issue(slot), os::kAdapterIoPending);
  std::thread sender([&] {
    Frame f(1514, 0);
    for (uint32_t n = 0; !stop.load(); ++n) {
      wire::StoreLe32(f.data(), n);
      SendFrame(adapter_, f);
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  size_t next = 0;  // the slot whose READ was sent first among those out
  while (std::chrono::steady_clock::now() < end) {
    Slot& slot = slots[next];
    ASSERT_TRUE(slot.io.Wait(5000));
    ASSERT_EQ(slot.io.error(), 0u);
    ASSERT_EQ(issue(slot), os::kAdapterIoPending);
    next = (next + 1) % reads;
  }
  stop = true;
  sender.join();
  dev->CancelIo();
  for (Slot& slot : slots) ASSERT_TRUE(slot.io.Wait(5000));
  dev->Close();
  std::lock_guard<std::mutex> lock(m);
  ASSERT_GT(order.size(), 100u);
  for (size_t i = 1; i < order.size(); ++i) ASSERT_EQ(order[i], order[i - 1] + 1) << "completion " << i;
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_GT(frames[i], frames[i - 1]) << "frame " << i;
}

TEST_P(DeviceClientTest, OpenFailsWithoutAServerOrWhileTheAdapterIsPaused) {
  ASSERT_EQ(PauseAdapter(adapter_), NDIS_STATUS_SUCCESS);
  uint32_t error = 0;
  auto dev = os::OpenAdapterDevice(&error);
  ASSERT_TRUE(dev);  // the device exists; its requests fail
  os::AdapterIo up;
  dev->LinkUp(&up);
  ASSERT_TRUE(up.Wait(5000));
  EXPECT_EQ(up.error(), os::kAdapterErrorGenFailure);
  dev->Close();
  ASSERT_EQ(RestartAdapter(adapter_), NDIS_STATUS_SUCCESS);

  setenv("ZORVANE_ZRETH_SOCKET", (dir_ / "none" / "ZRETH").c_str(), 1);
  EXPECT_FALSE(os::OpenAdapterDevice(&error));
  EXPECT_EQ(error, os::kAdapterErrorNotFound);
}

TEST_P(DeviceClientTest, LongStreamsWrapTheRingsAndKeepTheirOrder) {
  auto dev = OpenLinkedUp();
  ASSERT_TRUE(dev);
  // 3,000 WRITEs of every size up to a full frame (about 2.3 MB, the request
  // area many times over), 64 outstanding.
  constexpr size_t kWrites = 3000;
  constexpr size_t kOut = 64;
  auto size_of = [](size_t i) { return 1 + (i * 37) % 1514; };
  std::vector<os::AdapterIo> ios(kOut);
  for (size_t i = 0; i < kWrites; ++i) {
    os::AdapterIo& io = ios[i % kOut];
    if (i >= kOut) {
      ASSERT_TRUE(io.Wait(5000)) << i;
      ASSERT_EQ(io.error(), 0u) << i;
    }
    io.Reset();
    std::vector<uint8_t> frame(size_of(i), static_cast<uint8_t>(i * 7));
    frame[0] = static_cast<uint8_t>(i);
    ASSERT_EQ(dev->WriteFrame(frame.data(), frame.size(), &io), os::kAdapterIoPending);
  }
  for (auto& io : ios) ASSERT_TRUE(io.Wait(5000));
  {
    std::lock_guard<std::mutex> lock(m_);
    ASSERT_EQ(received_.size(), kWrites);
    for (size_t i = 0; i < kWrites; ++i) {
      std::vector<uint8_t> want(size_of(i), static_cast<uint8_t>(i * 7));
      want[0] = static_cast<uint8_t>(i);
      ASSERT_EQ(received_[i], want) << i;
    }
  }
  // 60 READs of 21 full frames each (about 1.9 MB of completions, the
  // completion area several times over), each READ finding its frames queued.
  std::vector<uint8_t> buffer(32768);
  uint32_t next = 0;
  for (int r = 0; r < 60; ++r) {
    std::vector<std::vector<Frame>> lists(1);
    for (int k = 0; k < 21; ++k) {
      Frame f(1514, static_cast<uint8_t>(r));
      wire::StoreLe32(f.data(), next++);
      lists[0].push_back(f);
    }
    SendLists(adapter_, lists);
    os::AdapterIo read;
    ASSERT_EQ(dev->ReadFrames(buffer.data(), buffer.size(), &read), os::kAdapterIoPending);
    ASSERT_TRUE(read.Wait(5000)) << r;
    ASSERT_EQ(read.error(), 0u);
    size_t seen = 0;
    os::ForEachBatchFrame(buffer.data(), read.bytes(), [&](const uint8_t* f, size_t n) {
      EXPECT_EQ(n, 1514u);
      EXPECT_EQ(wire::LoadLe32(f), next - 21 + seen) << r;
      EXPECT_EQ(f[1513], static_cast<uint8_t>(r));
      ++seen;
    });
    EXPECT_EQ(seen, 21u) << r;
  }
  dev->Close();
}

INSTANTIATE_TEST_SUITE_P(Transports, DeviceClientTest, ::testing::Values("rings", "messages"));

// A client of the host's protocol that hands over shared blocks of its own
// making, as a careless or hostile program could.
class RingOfferTest : public DeviceClientTest {
 protected:
  int Connect() {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    uint8_t msg[16];
    EXPECT_GE(::recv(fd, msg, sizeof msg, 0), 8);  // the open's answer
    return fd;
  }
  // Offers `mem` (-1: none); the status of the host's answer.
  static uint32_t Offer(int fd, int mem) {
    uint8_t header[os::adapter_wire::kHeader] = {};
    wire::StoreLe32(header, os::adapter_wire::kWireRing);
    iovec iov{header, sizeof header};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (mem >= 0) {
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &mem, sizeof(int));
    }
    EXPECT_EQ(::sendmsg(fd, &mh, 0), static_cast<ssize_t>(sizeof header));
    uint8_t answer[16] = {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1 || ::recv(fd, answer, sizeof answer, 0) < 8) return 0xFFFFFFFF;
    EXPECT_EQ(wire::LoadLe32(answer), os::adapter_wire::kWireRingReady);
    return wire::LoadLe32(answer + 4);
  }
  static int Block(size_t size, unsigned seals) {
    int mem = ::memfd_create("test-rings", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(::ftruncate(mem, static_cast<off_t>(size)), 0);
    if (seals != 0) {
      EXPECT_EQ(::fcntl(mem, F_ADD_SEALS, seals), 0);
    }
    return mem;
  }
};

TEST_P(RingOfferTest, BlocksThatCouldShrinkOrDoNotFitAreRefusedAndBrokenRingsEndTheConnection) {
  constexpr uint32_t kInvalidParameter = 0xC000000D;
  const size_t size = os::adapter_ring::kBlockBytes;
  struct Case {
    const char* name;
    size_t size;
    unsigned seals;
    bool descriptor;
  } refused[] = {
      {"no descriptor", size, F_SEAL_SHRINK, false},
      {"not sealed against shrinking", size, F_SEAL_GROW, true},
      {"too small", size / 2, F_SEAL_SHRINK, true},
      {"too large", size * 2, F_SEAL_SHRINK, true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    int fd = Connect();
    int mem = c.descriptor ? Block(c.size, c.seals) : -1;
    EXPECT_EQ(Offer(fd, mem), kInvalidParameter);
    if (mem >= 0) ::close(mem);
    // The connection still speaks messages: a second offer of a good block works.
    int good = Block(size, F_SEAL_SHRINK | F_SEAL_GROW);
    EXPECT_EQ(Offer(fd, good), 0u);
    // Only one block per connection.
    EXPECT_EQ(Offer(fd, good), kInvalidParameter);
    ::close(good);
    ::close(fd);
  }

  // Counters that claim more than the ring holds, or a record that runs past
  // what was published, end the connection; nothing is dispatched.
  struct Broken {
    const char* name;
    uint32_t head;
    uint32_t length;
  } broken[] = {
      {"head past the capacity", os::adapter_ring::kRequestBytes + 8, 0},
      {"record longer than published", 64, 4096},
      {"head not a record boundary", 12, 0},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    int fd = Connect();
    int mem = Block(size, F_SEAL_SHRINK);
    ASSERT_EQ(Offer(fd, mem), 0u);
    auto* block = static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0));
    ASSERT_NE(block, MAP_FAILED);
    uint8_t* record = block + os::adapter_ring::kRequestArea;
    wire::StoreLe32(record, os::adapter_ring::kRecordRequest);
    wire::StoreLe32(record + 8, os::kIoctlZrethWriteFrame);
    wire::StoreLe32(record + 16, b.length);
    auto* counters = reinterpret_cast<os::adapter_ring::Counters*>(block + os::adapter_ring::kRequestCounters);
    os::adapter_ring::Store(&counters->head, b.head, std::memory_order_seq_cst);
    uint8_t kick[16] = {};
    wire::StoreLe32(kick, os::adapter_wire::kWireKick);
    ::send(fd, kick, sizeof kick, 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    uint8_t rest[16];
    EXPECT_EQ(::recv(fd, rest, sizeof rest, 0), 0);  // the host hung up
    ::munmap(block, size);
    ::close(mem);
    ::close(fd);
  }
  EXPECT_EQ(ReceivedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Host, RingOfferTest, ::testing::Values("rings"));

TEST(FrameBatchWalker, StopsAtALengthPastTheEnd) {
  struct Case {
    const char* name;
    std::vector<uint8_t> batch;
    std::vector<size_t> frames;
  } cases[] = {
      {"empty", {}, {}},
      {"only a length", {1, 0, 0, 0}, {}},
      {"one frame", {2, 0, 0, 0, 9, 9}, {2}},
      {"two frames", {1, 0, 0, 0, 7, 3, 0, 0, 0, 1, 2, 3}, {1, 3}},
      {"last length too long", {1, 0, 0, 0, 7, 9, 0, 0, 0, 1, 2}, {1}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, {}},
      {"zero length then frame", {0, 0, 0, 0, 1, 0, 0, 0, 5}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> got;
    size_t n =
        os::ForEachBatchFrame(c.batch.data(), c.batch.size(), [&](const uint8_t*, size_t len) { got.push_back(len); });
    EXPECT_EQ(got, c.frames);
    EXPECT_EQ(n, c.frames.size());
  }
}

}  // namespace
}  // namespace zr::ndis
