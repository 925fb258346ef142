// The zreth miniport over the user-mode NDIS layer: the control device and
// its frame queue, the adapter's states, OIDs and MAC address, and the rules
// the layer's verifier checks (every test ends with no violation and, after
// unload, nothing left allocated).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kernel.h"
#include "zr/os/registry.h"
#include "zreth.h"

namespace zr::ndis {
namespace {

using zr::zreth::kIoctlConnect;
using zr::zreth::kIoctlDisconnect;
using zr::zreth::kIoctlReadFrames;
using zr::zreth::kIoctlWriteFrame;

// One device-control request and what it completed with.
struct Io {
  // Guards completions, status and data, because the callback may run on another thread, such as
  // the one sending the frame that completes a READ.
  std::mutex m;
  std::condition_variable cv;
  // A count and not a flag, so a request completed twice can be told from one completed once.
  int completions = 0;
  NTSTATUS status = STATUS_PENDING;
  std::vector<uint8_t> data;
  // What DeviceIoControl itself returned. It is STATUS_PENDING for a request left waiting, while
  // status holds what the callback later delivered.
  NTSTATUS dispatch = STATUS_PENDING;
  // Identifies the request to CancelIo.
  uint64_t id = 0;

  // The callback captures this, so the Io must stay alive and in place until the request
  // completes. A test that leaves a READ waiting has to cancel it or get it completed before the
  // Io goes out of scope.
  IoCallback Callback() {
    return [this](NTSTATUS s, const uint8_t* d, size_t n) {
      std::lock_guard<std::mutex> lock(m);
      ++completions;
      status = s;
      data.assign(d, d + n);
      // Notified while the lock is held, so a waiter cannot go on and destroy the Io before the
      // call has finished with the condition variable.
      cv.notify_all();
    };
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(m);
    return completions > 0;
  }
};

// Fills the frame with a pattern and puts the low 24 bits of the tag in its first three bytes. The
// pattern alone repeats every 256 tags; with the prefix, tag 5 starts 05 00 and tag 1029 (0x405)
// starts 05 04. Frames under four bytes keep the plain pattern.
Frame MakeFrame(size_t length, uint32_t tag) {
  Frame f(length);
  for (size_t i = 0; i < length; ++i) f[i] = static_cast<uint8_t>(i * 7 + tag);
  if (length >= 4) {
    f[0] = static_cast<uint8_t>(tag);
    f[1] = static_cast<uint8_t>(tag >> 8);
    f[2] = static_cast<uint8_t>(tag >> 16);
    f[3] = 0x5A;
  }
  return f;
}

// Splits a FrameBatch; fails the test on a malformed one.
std::vector<Frame> ParseBatch(const std::vector<uint8_t>& b) {
  std::vector<Frame> frames;
  size_t at = 0;
  // A record is a 4-byte length and at least one byte of data, so four or fewer remaining bytes
  // cannot hold one. They end the loop and fail the check for trailing bytes. An empty batch gives
  // no frames and passes.
  while (b.size() - at > 4) {
    // The length is little-endian. The top byte is widened to unsigned first, since shifting it as
    // an int could run into the sign bit.
    uint32_t len = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
    at += 4;
    EXPECT_GE(len, 1u);
    EXPECT_LE(len, 1514u);
    // Checked against what remains before the iterators are formed, so a bad length cannot read
    // past the batch.
    if (len > b.size() - at) {
      ADD_FAILURE() << "record longer than the batch";
      break;
    }
    frames.emplace_back(b.begin() + at, b.begin() + at + len);
    at += len;
  }
  EXPECT_EQ(at, b.size()) << "trailing bytes in a batch";
  return frames;
}

// Holds the state of one loaded driver, one adapter and one open handle, which Start fills. A test
// that calls Start again must first close and reset file_ and unload the driver.
class ZrethTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a counter give each test a directory of its own, so neither an earlier
    // test nor a parallel run can leave state in it.
    root_ = std::filesystem::temp_directory_path() /
            ("zr-drv-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(root_);
    setenv("ZORVANE_ROOT", root_.c_str(), 1);
    ClearViolations();
    // A fixed tick count makes the generated MAC address predictable: its last three bytes are
    // expected to be EF CD AB, the low bytes of this value.
    SetTickCount(0x00ABCDEF);
    // Takes the lock because several writer threads can indicate frames at once.
    SetReceiveSink([this](AdapterId, const uint8_t* d, size_t n) {
      std::lock_guard<std::mutex> lock(m_);
      received_.emplace_back(d, d + n);
    });
    SetStatusSink([this](AdapterId, NDIS_STATUS code, const void* buf, size_t n) {
      std::lock_guard<std::mutex> lock(m_);
      // Other status codes, and link states of an unexpected size, are not recorded, so the length
      // of links_ counts link changes alone.
      if (code == NDIS_STATUS_LINK_STATE && n == sizeof(NDIS_LINK_STATE)) {
        links_.push_back(*static_cast<const NDIS_LINK_STATE*>(buf));
      }
    });
  }

  // The handle is closed before the unload, and the leftovers are counted after it, when nothing
  // may remain. Tests that have already closed and unloaded pass through here too, hence the check
  // on file_.
  void TearDown() override {
    if (file_) CloseFile(file_);
    file_.reset();
    UnloadDriver();
    EXPECT_TRUE(LiveObjects().empty());
    EXPECT_EQ(OutstandingSends(), 0u);
    for (const auto& v : Violations()) ADD_FAILURE() << "verifier: " << v;
    // The sinks capture this fixture, which is about to be destroyed, so they must not stay
    // installed.
    SetReceiveSink(nullptr);
    SetStatusSink(nullptr);
    // The failure switch and the tick count belong to the layer and not to the fixture; left set,
    // they would change the next test.
    FailDeviceRegistration(false);
    SetTickCount(0);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("ZORVANE_ROOT");
  }

  // Loads the driver with one running adapter and opens \\.\ZRETH.
  void Start(const std::string& instance = "0001") {
    // The order matters: the adapter needs the loaded driver, and the control device opened last
    // exists only once an adapter has been initialised. A failed ASSERT here leaves Start alone,
    // and the test body continues.
    ASSERT_EQ(LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(AddAdapter(instance, &adapter_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(RestartAdapter(adapter_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(OpenDevice("ZRETH", &file_), STATUS_SUCCESS);
  }

  // Returns whether or not the request has completed, so callers look at Done or dispatch first.
  // Without a file argument the request goes to file_.
  std::unique_ptr<Io> Ioctl(ULONG code, const void* in = nullptr, size_t in_len = 0, size_t out_len = 0,
                            const std::shared_ptr<File>& file = nullptr) {
    auto io = std::make_unique<Io>();
    io->dispatch = DeviceIoControl(file ? file : file_, code, in, in_len, out_len, io->Callback(), &io->id);
    return io;
  }
  // The default buffer holds 21 records of the largest size: 21 x 1518 is 31878, and a 22nd would
  // need 33396 bytes.
  std::unique_ptr<Io> Read(size_t out_len = 32768) { return Ioctl(kIoctlReadFrames, nullptr, 0, out_len); }

  std::vector<Frame> Received() {
    std::lock_guard<std::mutex> lock(m_);
    return received_;
  }
  std::vector<NDIS_LINK_STATE> Links() {
    std::lock_guard<std::mutex> lock(m_);
    return links_;
  }

  NDIS_STATUS Query(NDIS_OID oid, std::vector<uint8_t>* out, ULONG length, ULONG* done, ULONG* needed) {
    // Filled with 0xCC so that bytes the driver never wrote cannot pass for the zeros many answers
    // consist of.
    out->assign(length, 0xCC);
    return OidRequest(adapter_, NdisRequestQueryInformation, oid, out->data(), length, done, needed);
  }

  // Static because the test framework builds a new fixture object for each test.
  static inline int counter_ = 0;
  std::filesystem::path root_;
  AdapterId adapter_ = 0;
  std::shared_ptr<File> file_;
  // Guards received_ and links_, which the sinks fill, possibly from other threads. Received and
  // Links return copies so callers can examine them without the lock.
  std::mutex m_;
  std::vector<Frame> received_;
  std::vector<NDIS_LINK_STATE> links_;
};

// ---------------------------------------------------------------- READ and the frame queue

TEST_F(ZrethTest, ReadPacksQueuedFramesIntoBatches) {
  // A READ adds a record only while 1518 bytes of room are left, 4 for the length and 1514 for the
  // largest frame, however short the next frame is. That is why a 1518-byte buffer takes one
  // 42-byte frame although two would need only 92 bytes, and why 1517 bytes are refused outright.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // frames sent before the READ
    SendOptions options;
    size_t buffer;  // the READ's output length
    NTSTATUS status;
    std::vector<size_t> packed;  // lengths of the records of the first READ
  } cases[] = {
      {"three frames, large buffer", {60, 1514, 100}, {}, 32768, STATUS_SUCCESS, {60, 1514, 100}},
      {"buffer for two largest records", {1514, 1514, 1514}, {}, 2 * 1518 + 1517, STATUS_SUCCESS, {1514, 1514}},
      {"exactly one record of room", {42, 42}, {}, 1518, STATUS_SUCCESS, {42}},
      {"buffer under one record", {42}, {}, 1517, STATUS_BUFFER_TOO_SMALL, {}},
      {"long frame is cut", {2000}, {}, 32768, STATUS_SUCCESS, {1514}},
      {"chain of small MDLs after an offset", {333}, {false, 7, 5, false}, 32768, STATUS_SUCCESS, {333}},
      {"sent at DISPATCH_LEVEL", {64, 65}, {true, 0, 0, false}, 32768, STATUS_SUCCESS, {64, 65}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    std::vector<Frame> sent;
    for (size_t i = 0; i < c.sizes.size(); ++i) sent.push_back(MakeFrame(c.sizes[i], static_cast<uint32_t>(i)));
    // One list with one frame per call. The sends must all be complete before any READ is issued,
    // so the queue cannot be holding on to the sender's lists.
    for (const Frame& f : sent) SendLists(adapter_, {{f}}, c.options);
    EXPECT_EQ(OutstandingSends(), 0u);
    auto io = Read(c.buffer);
    ASSERT_TRUE(io->Done());
    EXPECT_EQ(io->status, c.status);
    EXPECT_EQ(io->dispatch, c.status);
    std::vector<Frame> got = ParseBatch(io->data);
    ASSERT_EQ(got.size(), c.packed.size());
    size_t total = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      // Compared with the first packed bytes of the frame sent: for the 2000-byte frame these are
      // its first 1514.
      EXPECT_EQ(got[i], Frame(sent[i].begin(), sent[i].begin() + c.packed[i]));
      total += 4 + c.packed[i];
    }
    EXPECT_EQ(io->data.size(), total);
    // What did not fit stays queued, oldest first.
    size_t left = c.sizes.size() - (c.status == STATUS_SUCCESS ? got.size() : 0);
    // The second case sends three frames and packs two, so one is left and must equal sent[2]. The
    // refused READ took nothing, so its single frame must still be there as sent[0].
    if (left != 0) {
      auto rest = Read();
      ASSERT_TRUE(rest->Done());
      std::vector<Frame> more = ParseBatch(rest->data);
      ASSERT_EQ(more.size(), left);
      EXPECT_EQ(more[0], sent[c.sizes.size() - left]);
    }
    // A full unload gives the next case an empty queue. The handle is reset as well, or TearDown
    // would close it a second time.
    CloseFile(file_);
    file_.reset();
    UnloadDriver();
    EXPECT_TRUE(LiveObjects().empty());
  }
}

TEST_F(ZrethTest, UnmappableOrEmptyFramesAreDroppedAndSendsStillComplete) {
  Start();
  SendOptions unmappable;
  unmappable.unmappable = true;
  // Two lists of one frame each; the driver cannot map their data but must still complete both.
  SendLists(adapter_, {{MakeFrame(100, 1)}, {MakeFrame(100, 2)}}, unmappable);
  SendFrame(adapter_, Frame());  // a net buffer without data
  EXPECT_EQ(OutstandingSends(), 0u);
  // Without this, the zero above could also mean that no send was ever counted.
  EXPECT_EQ(CompletedSends() > 0, true);
  auto io = Read();
  EXPECT_EQ(io->dispatch, STATUS_PENDING);  // nothing worth a record: the READ waits
  SendFrame(adapter_, Frame());             // taken by the waiting READ, nothing packed: it waits again
  EXPECT_FALSE(io->Done());
  SendFrame(adapter_, MakeFrame(80, 3));
  ASSERT_TRUE(io->Done());
  std::vector<Frame> got = ParseBatch(io->data);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], MakeFrame(80, 3));
}

TEST_F(ZrethTest, QueueKeepsTheNewest1024Frames) {
  Start();
  // Six frames more than the queue holds, so tags 0 to 5 are pushed out and the oldest survivor
  // has tag 6.
  for (uint32_t i = 0; i < 1030; ++i) SendFrame(adapter_, MakeFrame(60, i));
  std::vector<Frame> all;
  for (;;) {
    auto io = Read();
    // The survivors make 1024 records of 64 bytes, 65536 in all, twice the READ buffer, so several
    // READs are needed. A READ that waits shows the queue is empty, and it is cancelled before its
    // Io is destroyed.
    if (!io->Done()) {
      CancelIo(file_, io->id);
      EXPECT_EQ(io->status, STATUS_CANCELLED);
      break;
    }
    for (auto& f : ParseBatch(io->data)) all.push_back(f);
  }
  ASSERT_EQ(all.size(), 1024u);
  for (uint32_t i = 0; i < 1024; ++i) EXPECT_EQ(all[i], MakeFrame(60, i + 6)) << i;
}

TEST_F(ZrethTest, PendingReadIsCompletedByTheNextSend) {
  // The READ must complete the same way at either IRQL, as a sender may call from both.
  for (bool dispatch : {false, true}) {
    SCOPED_TRACE(dispatch ? "send at DISPATCH_LEVEL" : "send at PASSIVE_LEVEL");
    Start();
    auto io = Read();
    EXPECT_EQ(io->dispatch, STATUS_PENDING);
    EXPECT_FALSE(io->Done());
    // One reader at a time.
    auto second = Read();
    // The second READ is refused at once and does not disturb the first, which still gets the
    // frame and completes exactly once.
    EXPECT_TRUE(second->Done());
    EXPECT_EQ(second->status, STATUS_DEVICE_BUSY);
    SendFrame(adapter_, MakeFrame(98, 9), dispatch);
    ASSERT_TRUE(io->Done());
    EXPECT_EQ(io->status, STATUS_SUCCESS);
    EXPECT_EQ(io->completions, 1);
    ASSERT_EQ(ParseBatch(io->data).size(), 1u);
    EXPECT_EQ(io->data.size(), 4u + 98u);
    CloseFile(file_);
    file_.reset();
    UnloadDriver();
  }
}

// ---------------------------------------------------------------- link, DISCONNECT, close

TEST_F(ZrethTest, ConnectAndDisconnectSwitchTheLink) {
  Start();
  ULONG done = 0, needed = 0;
  std::vector<uint8_t> out;
  // The link starts down and no indication is sent for that, so the first entry in links_ comes
  // from the CONNECT below.
  ASSERT_EQ(Query(OID_GEN_MEDIA_CONNECT_STATUS, &out, 4, &done, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(out[0], MediaConnectStateDisconnected);

  auto up = Ioctl(kIoctlConnect, nullptr, 0, 4);
  ASSERT_TRUE(up->Done());
  EXPECT_EQ(up->status, STATUS_SUCCESS);
  // CONNECT is offered four bytes of output and must still report none.
  EXPECT_TRUE(up->data.empty());
  ASSERT_EQ(Links().size(), 1u);
  NDIS_LINK_STATE link = Links()[0];
  EXPECT_EQ(link.MediaConnectState, MediaConnectStateConnected);
  EXPECT_EQ(link.MediaDuplexState, MediaDuplexStateFull);
  EXPECT_EQ(link.XmitLinkSpeed, 1000000000u);
  EXPECT_EQ(link.RcvLinkSpeed, 1000000000u);
  EXPECT_EQ(link.Header.Revision, 1);
  // The size of the revision 1 structure: 12 bytes of header and two states, 4 of padding, 16 for
  // the two speeds and 8 for the last two fields.
  EXPECT_EQ(link.Header.Size, 40);
  // The queried state has to change together with the indicated one.
  ASSERT_EQ(Query(OID_GEN_MEDIA_CONNECT_STATUS, &out, 4, &done, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(out[0], MediaConnectStateConnected);

  // DISCONNECT with a READ pending: the READ is cancelled, the queue emptied.
  auto read = Read();
  EXPECT_EQ(read->dispatch, STATUS_PENDING);
  // Sent on the same handle as the waiting READ, which must be cancelled and carry no data.
  auto down = Ioctl(kIoctlDisconnect);
  ASSERT_TRUE(down->Done());
  EXPECT_EQ(down->status, STATUS_SUCCESS);
  ASSERT_TRUE(read->Done());
  EXPECT_EQ(read->status, STATUS_CANCELLED);
  EXPECT_TRUE(read->data.empty());
  ASSERT_EQ(Links().size(), 2u);
  EXPECT_EQ(Links()[1].MediaConnectState, MediaConnectStateDisconnected);

  // No READ is waiting, so this frame is queued even though the link is down. The next DISCONNECT
  // has to discard it, and the READ after that finds nothing and waits.
  SendFrame(adapter_, MakeFrame(70, 1));
  auto flush = Ioctl(kIoctlDisconnect);  // down already: still empties the queue, no new indication
  EXPECT_EQ(Links().size(), 2u);
  auto after = Read();
  EXPECT_EQ(after->dispatch, STATUS_PENDING);
  CancelIo(file_, after->id);
  EXPECT_EQ(after->status, STATUS_CANCELLED);
}

TEST_F(ZrethTest, ClosingAHandleCancelsItsReadAndResetsTheChannel) {
  Start();
  // A second handle to the same device. Closing it resets the channel even though file_ stays
  // open, because both handles share one channel.
  std::shared_ptr<File> other;
  ASSERT_EQ(OpenDevice("ZRETH", &other), STATUS_SUCCESS);
  auto up = Ioctl(kIoctlConnect, nullptr, 0, 4, other);
  auto read = Ioctl(kIoctlReadFrames, nullptr, 0, 32768, other);
  EXPECT_EQ(read->dispatch, STATUS_PENDING);
  SendFrame(adapter_, MakeFrame(60, 1));  // completes the read
  ASSERT_TRUE(read->Done());
  // The frame used up the first READ, so another is issued to have one waiting when the handle
  // closes.
  read = Ioctl(kIoctlReadFrames, nullptr, 0, 32768, other);
  EXPECT_EQ(read->dispatch, STATUS_PENDING);
  CloseFile(other);  // cleanup cancels the READ; the close then resets the channel
  ASSERT_TRUE(read->Done());
  EXPECT_EQ(read->status, STATUS_CANCELLED);
  // One link change from the CONNECT and one from the close.
  ASSERT_EQ(Links().size(), 2u);
  EXPECT_EQ(Links()[1].MediaConnectState, MediaConnectStateDisconnected);
  // Requests on the closed handle fail without reaching the driver.
  auto late = Ioctl(kIoctlConnect, nullptr, 0, 0, other);
  // The callback runs for this request too, or status would still be STATUS_PENDING.
  EXPECT_EQ(late->status, STATUS_NO_SUCH_DEVICE);
}

// ---------------------------------------------------------------- WRITE

TEST_F(ZrethTest, WriteIndicatesOneFrameAndReturnsNoOutput) {
  Start();
  // A frame over 1514 bytes is cut and still succeeds, while an empty one is an invalid parameter
  // and indicates nothing.
  struct Case {
    size_t length;
    NTSTATUS status;
    size_t indicated;
  } cases[] = {{60, STATUS_SUCCESS, 60},
               {1514, STATUS_SUCCESS, 1514},
               {2000, STATUS_SUCCESS, 1514},
               {0, STATUS_INVALID_PARAMETER, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Frame f = MakeFrame(c.length, 4);
    // Received keeps growing across the cases, so each one is measured against the count before
    // it.
    size_t before = Received().size();
    auto io = Ioctl(kIoctlWriteFrame, f.data(), f.size(), 0);
    ASSERT_TRUE(io->Done());
    EXPECT_EQ(io->status, c.status);
    EXPECT_TRUE(io->data.empty());
    std::vector<Frame> got = Received();
    if (c.indicated == 0) {
      EXPECT_EQ(got.size(), before);
    } else {
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back(), Frame(f.begin(), f.begin() + c.indicated));
    }
  }
  // A powered-down adapter does not indicate: the frame is dropped.
  ASSERT_EQ(SetPower(adapter_, NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
  Frame f = MakeFrame(60, 5);
  size_t before = Received().size();
  auto io = Ioctl(kIoctlWriteFrame, f.data(), f.size(), 0);
  // The writer sees success although the frame was dropped; only the unchanged count shows the
  // difference.
  EXPECT_EQ(io->status, STATUS_SUCCESS);
  EXPECT_EQ(Received().size(), before);
  ASSERT_EQ(SetPower(adapter_, NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
  // The same frame gets through once power is back, so the drop was due to the power state alone.
  io = Ioctl(kIoctlWriteFrame, f.data(), f.size(), 0);
  EXPECT_EQ(Received().size(), before + 1);
}

TEST_F(ZrethTest, ConcurrentWritesEachIndicateTheirOwnFrame) {
  Start();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every byte of a frame has the value of its thread: 1, 51, 101 or 151. A frame assembled
        // from two writes would therefore hold a byte that differs from its first.
        Frame f(100, static_cast<uint8_t>(t * 50 + 1));
        auto io = Ioctl(kIoctlWriteFrame, f.data(), f.size(), 0);
        EXPECT_EQ(io->status, STATUS_SUCCESS);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<Frame> got = Received();
  // All 800 writes must arrive, with none lost or merged.
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  for (const Frame& f : got) EXPECT_EQ(f, Frame(100, f[0])) << "a frame mixed from two writes";
}

// A request's completion routine, small (kept inside the request) or large
// (on the heap), runs once and is destroyed with its request, whether the
// request completes inside its dispatch or later; a request whose recycled
// system buffer once held a longer batch hands back its own bytes alone.
TEST_F(ZrethTest, CompletionRoutinesRunOnceAndGoWithTheirRequest) {
  Start();
  // Captured by value to bring the routine to more than 128 bytes.
  struct Big {
    std::array<uint64_t, 16> words{};  // larger than a request keeps inline
  };
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "large routine" : "small routine");
    // Each stored routine holds a copy of token, so use_count shows whether one is alive: 1 means
    // only this test holds it, 2 means a request still does.
    auto token = std::make_shared<int>(0);
    // Both routines add one per run plus the number of output bytes, so a second run or a wrong
    // length changes the total. The padding word is zero and adds nothing.
    auto issue = [&](ULONG code, const void* in, size_t in_len, size_t out_len) {
      if (big) {
        return DeviceIoControl(file_, code, in, in_len, out_len,
                               [token, pad = Big{}](NTSTATUS, const uint8_t*, size_t n) {
                                 *token += 1 + static_cast<int>(n + pad.words[0]);
                               });
      }
      return DeviceIoControl(file_, code, in, in_len, out_len,
                             [token](NTSTATUS, const uint8_t*, size_t n) { *token += 1 + static_cast<int>(n); });
    };
    Frame f = MakeFrame(100, 1);
    EXPECT_EQ(issue(kIoctlWriteFrame, f.data(), f.size(), 0), STATUS_SUCCESS);
    // A WRITE returns no bytes, so its single run adds exactly 1.
    EXPECT_EQ(*token, 1);
    EXPECT_EQ(token.use_count(), 1) << "the routine outlived its request";
    // A READ waits: its routine lives until the frame completes it.
    EXPECT_EQ(issue(kIoctlReadFrames, nullptr, 0, 32768), STATUS_PENDING);
    EXPECT_EQ(token.use_count(), 2);
    SendFrame(adapter_, MakeFrame(1514, 2));
    // The total was 1. This run adds 1 for itself and 4 + 1514 for the batch, which makes 1520.
    EXPECT_EQ(*token, 2 + 1518);
    EXPECT_EQ(token.use_count(), 1);
  }
  // Long batches, then short ones, through the same recycled buffers.
  for (size_t length : {1514, 1514, 60, 42}) {
    SendFrame(adapter_, MakeFrame(length, 3));
    SendFrame(adapter_, MakeFrame(length, 4));
    auto io = Read();
    ASSERT_TRUE(io->Done());
    // For length 60 this is 128 bytes. The earlier batches were 3036 bytes long, so a stale length
    // would show here.
    EXPECT_EQ(io->data.size(), 2 * (4 + length));
    std::vector<Frame> got = ParseBatch(io->data);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], MakeFrame(length, 4));
  }
  Frame f = MakeFrame(60, 5);
  // A WRITE issued right after READs must not hand back bytes of an earlier batch.
  auto io = Ioctl(kIoctlWriteFrame, f.data(), f.size(), 0);
  EXPECT_TRUE(io->data.empty()) << "a WRITE has no output";
}

// ---------------------------------------------------------------- adapter states

TEST_F(ZrethTest, PausedAdapterRefusesControlCodesUntilRestart) {
  Start();
  auto read = Read();
  // This READ is issued before the pause and keeps waiting through it; only new requests are
  // refused.
  EXPECT_EQ(read->dispatch, STATUS_PENDING);
  ASSERT_EQ(PauseAdapter(adapter_), NDIS_STATUS_SUCCESS);
  Frame f = MakeFrame(60, 1);
  // Each code gets the same input and a large output buffer, so a wrong size cannot be the reason
  // for the refusal.
  for (ULONG code : {kIoctlReadFrames, kIoctlWriteFrame, kIoctlConnect, kIoctlDisconnect, 0x220010u}) {
    auto io = Ioctl(code, f.data(), f.size(), 32768);
    ASSERT_TRUE(io->Done());
    EXPECT_EQ(io->status, STATUS_UNSUCCESSFUL) << std::hex << code;
  }
  EXPECT_TRUE(Received().empty());
  // Sends are still accepted (and complete the waiting READ).
  SendLists(adapter_, {{MakeFrame(61, 1), MakeFrame(62, 2)}, {MakeFrame(63, 3)}});
  EXPECT_EQ(OutstandingSends(), 0u);
  ASSERT_TRUE(read->Done());
  // Two frames from the first list and one from the second arrive in one batch, so the waiting
  // READ is answered only after the whole chain has been queued.
  EXPECT_EQ(ParseBatch(read->data).size(), 3u);
  ASSERT_EQ(RestartAdapter(adapter_), NDIS_STATUS_SUCCESS);
  auto io = Ioctl(kIoctlWriteFrame, f.data(), f.size(), 0);
  EXPECT_EQ(io->status, STATUS_SUCCESS);
  EXPECT_EQ(Received().size(), 1u);
  auto unknown = Ioctl(0x220010u);
  // The unknown code fails on a running adapter as well, so in the loop above only the four known
  // codes show the effect of the pause.
  EXPECT_EQ(unknown->status, STATUS_UNSUCCESSFUL);
}

TEST_F(ZrethTest, ControlDeviceIsRegisteredOnceAndOnlyForAdministrators) {
  Start();
  // A protected access list with two entries: full access for the local system account and for the
  // built-in administrators group, and none for others.
  EXPECT_EQ(DeviceSecurityDescriptor("ZRETH"), "D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  AdapterId second = 0;
  // A second adapter has to start normally although the control device already exists.
  ASSERT_EQ(AddAdapter("0002", &second), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(RestartAdapter(second), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(DeviceExists("ZRETH"));
  // Halting an adapter removes the device (the channel is reset first).
  ASSERT_EQ(PauseAdapter(second), NDIS_STATUS_SUCCESS);
  // The adapter being halted is the second one. The device goes with it even though the first
  // adapter is still running.
  HaltAdapter(second);
  EXPECT_FALSE(DeviceExists("ZRETH"));
  std::shared_ptr<File> f;
  EXPECT_EQ(OpenDevice("ZRETH", &f), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ZrethTest, FailedDeviceRegistrationLeavesTheAdapterWorking) {
  // Set before the driver loads, because the device is registered while the adapter initialises.
  // TearDown switches it off again.
  FailDeviceRegistration(true);
  ASSERT_EQ(LoadDriver(DriverEntry), STATUS_SUCCESS);
  ASSERT_EQ(AddAdapter("0001", &adapter_), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(RestartAdapter(adapter_), NDIS_STATUS_SUCCESS);
  std::shared_ptr<File> f;
  // file_ stays null in this test, since there is no device to open.
  EXPECT_NE(OpenDevice("ZRETH", &f), STATUS_SUCCESS);
  SendFrame(adapter_, MakeFrame(60, 1));
  // Frames are still accepted and their sends completed, though no reader can ever collect them.
  EXPECT_EQ(OutstandingSends(), 0u);
}

TEST_F(ZrethTest, AdapterPresentAtLoadStartsInsideRegistration) {
  // With no driver loaded the adapter can only be noted, hence the pending status. It is
  // initialised during LoadDriver, and its result is fetched separately below.
  ASSERT_EQ(AddAdapter("0001", &adapter_), NDIS_STATUS_PENDING);
  ASSERT_EQ(LoadDriver(DriverEntry), STATUS_SUCCESS);
  EXPECT_EQ(AdapterInitStatus(adapter_), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(OpenDevice("ZRETH", &file_), STATUS_SUCCESS);
  SendFrame(adapter_, MakeFrame(60, 1));
  auto io = Read();
  // RestartAdapter is never called here, yet the READ succeeds, which a paused adapter would
  // refuse; loading the driver has therefore also started the adapter.
  EXPECT_EQ(ParseBatch(io->data).size(), 1u);
}

TEST_F(ZrethTest, ResetAndSurpriseRemoval) {
  Start();
  EXPECT_EQ(ResetAdapter(adapter_), NDIS_STATUS_SUCCESS);
  // The device disappears first, and the pause and halt follow as they would for a real removal.
  // file_ is still open, so TearDown closes a handle whose device is already gone.
  SurpriseRemoveAdapter(adapter_);
  ASSERT_EQ(PauseAdapter(adapter_), NDIS_STATUS_SUCCESS);
  HaltAdapter(adapter_);
}

// ---------------------------------------------------------------- attributes and OIDs

TEST_F(ZrethTest, GeneralAttributesDescribeAGigabitEthernetAdapter) {
  Start();
  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES gen;
  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES reg;
  ASSERT_TRUE(AdapterAttributes(adapter_, &gen, &reg));
  EXPECT_EQ(reg.AttributeFlags, 6u);
  EXPECT_EQ(reg.CheckForHangTimeInSeconds, 4u);
  // The 1514-byte frame limit without the 14-byte Ethernet header.
  EXPECT_EQ(gen.MtuSize, 1500u);
  EXPECT_EQ(gen.PhysicalMediumType, NdisPhysicalMedium802_3);
  EXPECT_EQ(gen.MacOptions, 0x24Du);
  EXPECT_EQ(gen.SupportedPacketFilters, 0x2Fu);
  // The same mask must appear in the answer to OID_GEN_STATISTICS, where the table of queries
  // expects it as the bytes FF 87 3F 00.
  EXPECT_EQ(gen.SupportedStatistics, 0x003F87FFu);
  EXPECT_EQ(gen.MediaConnectState, MediaConnectStateDisconnected);
  // In bytes: 41 OIDs of 4 bytes each, which makes index 40 the last entry.
  EXPECT_EQ(gen.SupportedOidListLength, 164u);
  EXPECT_EQ(gen.SupportedOidList[0], static_cast<NDIS_OID>(OID_GEN_MEDIA_CONNECT_STATUS));
  EXPECT_EQ(gen.SupportedOidList[40], static_cast<NDIS_OID>(OID_PNP_CAPABILITIES));
  EXPECT_EQ(gen.AutoNegotiationFlags, 4u);
}

TEST_F(ZrethTest, OidQueriesAnswerOrAskForTheBytesNeeded) {
  Start();
  // Counters come in 4 or 8 bytes depending on the buffer. With 4 bytes the short form is written,
  // with 8 or 16 the long one; 3 bytes fail and ask for 4, while an empty buffer is told 8.
  // Statistics differ from the rest in reporting a short buffer as an invalid length.
  struct Case {
    NDIS_OID oid;
    ULONG buffer;
    NDIS_STATUS status;
    ULONG written;
    // Zero unless the buffer was too small. An unsupported OID also leaves it zero, since no
    // buffer would help.
    ULONG needed;
    std::vector<uint8_t> prefix;  // expected first bytes of the answer
  } cases[] = {
      {OID_GEN_VENDOR_DESCRIPTION,
       12,
       NDIS_STATUS_SUCCESS,
       12,
       0,
       {'Q', 'u', 'o', 'r', 'v', 'e', 'l', 't', 'a', 'n', 'a', 0}},
      {OID_GEN_VENDOR_DESCRIPTION, 11, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 12, {}},
      {OID_GEN_FRIENDLY_NAME, 64, NDIS_STATUS_SUCCESS, 24, 0, {'Z', 'o', 'r', 'v', 'a', 'n', 'e', ' '}},
      {OID_GEN_XMIT_OK, 4, NDIS_STATUS_SUCCESS, 4, 0, {0, 0, 0, 0}},
      {OID_GEN_XMIT_OK, 8, NDIS_STATUS_SUCCESS, 8, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {OID_GEN_RCV_OK, 16, NDIS_STATUS_SUCCESS, 8, 0, {}},
      {OID_GEN_RCV_OK, 0, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8, {}},
      {OID_GEN_XMIT_OK, 3, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 4, {}},
      {OID_GEN_STATISTICS, 151, NDIS_STATUS_INVALID_LENGTH, 0, 152, {}},
      {OID_GEN_STATISTICS, 152, NDIS_STATUS_SUCCESS, 152, 0, {0x80, 1, 152, 0, 0xFF, 0x87, 0x3F, 0}},
      {OID_GEN_INTERRUPT_MODERATION, 11, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 12, {}},
      {OID_GEN_INTERRUPT_MODERATION, 12, NDIS_STATUS_SUCCESS, 12, 0, {0x80, 1, 12, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {OID_GEN_DRIVER_VERSION, 2, NDIS_STATUS_SUCCESS, 2, 0, {0x00, 0x06}},
      {OID_GEN_VENDOR_DRIVER_VERSION, 4, NDIS_STATUS_SUCCESS, 4, 0, {0x07, 0, 1, 0}},
      {OID_GEN_VENDOR_ID, 4, NDIS_STATUS_SUCCESS, 4, 0, {0xFF, 0xFF, 0xFF, 0}},
      {OID_GEN_MAXIMUM_TOTAL_SIZE, 4, NDIS_STATUS_SUCCESS, 4, 0, {0xEA, 0x05, 0, 0}},
      {OID_GEN_MAXIMUM_SEND_PACKETS, 3, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 4, {}},
      {OID_802_3_MAXIMUM_LIST_SIZE, 4, NDIS_STATUS_SUCCESS, 4, 0, {32, 0, 0, 0}},
      {OID_802_3_XMIT_LATE_COLLISIONS, 4, NDIS_STATUS_SUCCESS, 4, 0, {0, 0, 0, 0}},
      {OID_GEN_VLAN_ID, 4, NDIS_STATUS_SUCCESS, 4, 0, {0, 0, 0, 0}},
      {OID_802_3_PERMANENT_ADDRESS, 5, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 6, {}},
      {OID_PNP_QUERY_POWER, 0, NDIS_STATUS_SUCCESS, 4, 0, {}},
      {OID_GEN_CURRENT_PACKET_FILTER, 4, NDIS_STATUS_NOT_SUPPORTED, 0, 0, {}},
      {OID_PNP_CAPABILITIES, 64, NDIS_STATUS_NOT_SUPPORTED, 0, 0, {}},
      {0x00FFFFFF, 64, NDIS_STATUS_NOT_SUPPORTED, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.oid << " with " << std::dec << c.buffer);
    std::vector<uint8_t> out;
    // Starting at 99 shows that the driver sets these itself, including a zero for needed on
    // success.
    ULONG done = 99, needed = 99;
    EXPECT_EQ(Query(c.oid, &out, c.buffer, &done, &needed), c.status);
    // The || binds tighter than the ?:, so the written count is compared on success and for
    // OID_PNP_QUERY_POWER. A failed query compares 0 with 0, as its count is not relied on.
    EXPECT_EQ(c.oid == OID_PNP_QUERY_POWER || c.status == NDIS_STATUS_SUCCESS ? done : 0u, c.written);
    EXPECT_EQ(needed, c.needed);
    for (size_t i = 0; i < c.prefix.size(); ++i) EXPECT_EQ(out[i], c.prefix[i]) << i;
  }
  // Statistics requests use the same table; method requests are not supported.
  std::vector<uint8_t> out(8);
  ULONG done = 0, needed = 0;
  EXPECT_EQ(OidRequest(adapter_, NdisRequestQueryStatistics, OID_GEN_XMIT_OK, out.data(), 8, &done, &needed),
            NDIS_STATUS_SUCCESS);
  // Same OID and buffer as the statistics request that just succeeded, so only the request type
  // can be the reason for the refusal.
  EXPECT_EQ(OidRequest(adapter_, NdisRequestMethod, OID_GEN_XMIT_OK, out.data(), 8, &done, &needed),
            NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(ZrethTest, OidSetsCheckLengthsAndValues) {
  Start();
  // Packet filters must lie within the supported mask 0x2F: 0x0B does and 0x40 does not. A
  // multicast list is a whole number of 6-byte addresses, at most 32 of them. So 192 bytes fit,
  // 198 are too many and are told 192, 7 are no whole number and are told 6, and an empty list is
  // accepted.
  struct Case {
    const char* name;
    NDIS_OID oid;
    std::vector<uint8_t> value;
    NDIS_STATUS status;
    ULONG needed;
  } cases[] = {
      {"filter 0x0B", OID_GEN_CURRENT_PACKET_FILTER, {0x0B, 0, 0, 0}, NDIS_STATUS_SUCCESS, 0},
      {"filter 0x40", OID_GEN_CURRENT_PACKET_FILTER, {0x40, 0, 0, 0}, NDIS_STATUS_NOT_SUPPORTED, 0},
      {"filter short", OID_GEN_CURRENT_PACKET_FILTER, {0x0B, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 4},
      {"filter long", OID_GEN_CURRENT_PACKET_FILTER, {0x0B, 0, 0, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 4},
      {"lookahead", OID_GEN_CURRENT_LOOKAHEAD, {0x00, 0x04, 0, 0}, NDIS_STATUS_SUCCESS, 0},
      {"lookahead short", OID_GEN_CURRENT_LOOKAHEAD, {1}, NDIS_STATUS_INVALID_LENGTH, 4},
      {"multicast 32", OID_802_3_MULTICAST_LIST, std::vector<uint8_t>(192, 1), NDIS_STATUS_SUCCESS, 0},
      {"multicast 33", OID_802_3_MULTICAST_LIST, std::vector<uint8_t>(198, 1), NDIS_STATUS_MULTICAST_FULL, 192},
      {"multicast 7 bytes", OID_802_3_MULTICAST_LIST, std::vector<uint8_t>(7, 1), NDIS_STATUS_INVALID_LENGTH, 6},
      {"multicast empty", OID_802_3_MULTICAST_LIST, {}, NDIS_STATUS_SUCCESS, 0},
      {"power D5", OID_PNP_SET_POWER, {5, 0, 0, 0}, NDIS_STATUS_INVALID_DATA, 0},
      {"power D0 short", OID_PNP_SET_POWER, {1, 0}, NDIS_STATUS_INVALID_LENGTH, 4},
      {"power D0", OID_PNP_SET_POWER, {1, 0, 0, 0}, NDIS_STATUS_SUCCESS, 0},
      {"other", OID_GEN_VENDOR_ID, {1, 0, 0, 0}, NDIS_STATUS_NOT_SUPPORTED, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONG done = 0, needed = 99;
    EXPECT_EQ(OidRequest(adapter_, NdisRequestSetInformation, c.oid, c.value.data(), static_cast<ULONG>(c.value.size()),
                         &done, &needed),
              c.status);
    EXPECT_EQ(needed, c.needed);
    // An accepted value has to be reported as read in full. For a refused one the count is left
    // unchecked.
    if (c.status == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(done, c.value.size());
    }
  }
}

// ---------------------------------------------------------------- the MAC address

std::vector<uint8_t> RegistryMac(const std::string& instance) {
  os::RegValue v;
  // A value that cannot be read gives an empty vector, which never equals a 6-byte address, so the
  // callers' comparisons fail as they should.
  if (os::RegistryReadValue(os::RegRoot::kLocalMachine, ConfigKeyPath(instance), "MacAddress", &v) != os::kRegOk) {
    return {};
  }
  EXPECT_EQ(v.type, os::kRegBinary);
  return v.data;
}

TEST_F(ZrethTest, MacAddressIsCreatedOnFirstStartAndKept) {
  Start();
  std::vector<uint8_t> mac(6);
  ULONG done = 0, needed = 0;
  ASSERT_EQ(Query(OID_802_3_PERMANENT_ADDRESS, &mac, 6, &done, &needed), NDIS_STATUS_SUCCESS);
  // The first three bytes are fixed and the last three are the low bytes of the tick count
  // 0x00ABCDEF, lowest first.
  EXPECT_EQ(mac, (std::vector<uint8_t>{0x02, 0x50, 0xF2, 0xEF, 0xCD, 0xAB}));
  EXPECT_EQ(RegistryMac("0001"), mac);
  CloseFile(file_);
  file_.reset();
  UnloadDriver();

  // Another tick count, so an address generated anew would end in 56 34 12. Getting the old one
  // back proves that it came from the registry.
  SetTickCount(0x123456);
  Start();
  std::vector<uint8_t> again(6);
  ASSERT_EQ(Query(OID_802_3_PERMANENT_ADDRESS, &again, 6, &done, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(again, mac);
  // With no override configured, the current address is the permanent one.
  ASSERT_EQ(Query(OID_802_3_CURRENT_ADDRESS, &again, 6, &done, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(again, mac);
}

TEST_F(ZrethTest, BadMacValuesAreReplacedAndOverridesChecked) {
  // A stored value counts only if it is binary and exactly 6 bytes long. An override must have the
  // local bit 0x02 set and the group bit 0x01 clear in its first byte: 0x0A passes, 0x0B and 0xFF
  // have the group bit, and 0x00 lacks the local bit. A refused override leaves the stored address
  // in use.
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> stored;
    const char* override_text;  // NetworkAddress, or null
    bool kept;                  // the stored value is the permanent MAC
    std::vector<uint8_t> current;
  } cases[] = {
      {"5 bytes", os::kRegBinary, {0x02, 1, 2, 3, 4}, nullptr, false, {}},
      {"8 bytes", os::kRegBinary, {0x02, 1, 2, 3, 4, 5, 6, 7}, nullptr, false, {}},
      {"text", os::kRegSz, {'0', '2', '1', '1', '2', '2', '3', '3', '4', '4', '5', '5'}, nullptr, false, {}},
      {"good, local override",
       os::kRegBinary,
       {0x02, 1, 2, 3, 4, 5},
       "0A-11-22-33-44-55",
       true,
       {0x0A, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"group-bit override", os::kRegBinary, {0x02, 1, 2, 3, 4, 5}, "0B1122334455", true, {0x02, 1, 2, 3, 4, 5}},
      {"universal override", os::kRegBinary, {0x02, 1, 2, 3, 4, 5}, "001122334455", true, {0x02, 1, 2, 3, 4, 5}},
      {"broadcast override", os::kRegBinary, {0x02, 1, 2, 3, 4, 5}, "FFFFFFFFFFFF", true, {0x02, 1, 2, 3, 4, 5}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives instances 0010 to 0016, one per case, so the values written for one case are not found
    // by the next.
    std::string instance = "00" + std::to_string(10 + n++);
    // The values are written before Start because the driver reads them while the adapter
    // initialises.
    ASSERT_EQ(os::RegistryWriteValue(os::RegRoot::kLocalMachine, ConfigKeyPath(instance), "MacAddress", c.type,
                                     c.stored.data(), c.stored.size()),
              os::kRegOk);
    if (c.override_text != nullptr) {
      ASSERT_EQ(os::RegistryWriteString(os::RegRoot::kLocalMachine, ConfigKeyPath(instance), "NetworkAddress",
                                        c.override_text),
                os::kRegOk);
    }
    Start(instance);
    std::vector<uint8_t> permanent(6), current(6);
    ULONG done = 0, needed = 0;
    ASSERT_EQ(Query(OID_802_3_PERMANENT_ADDRESS, &permanent, 6, &done, &needed), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Query(OID_802_3_CURRENT_ADDRESS, &current, 6, &done, &needed), NDIS_STATUS_SUCCESS);
    if (c.kept) {
      EXPECT_EQ(permanent, c.stored);
      EXPECT_EQ(current, c.current);
    } else {
      // A rejected value is replaced just as on a first start, and the tick count is still the one
      // from SetUp. The new address must also overwrite the bad one in the registry.
      EXPECT_EQ(permanent, (std::vector<uint8_t>{0x02, 0x50, 0xF2, 0xEF, 0xCD, 0xAB}));
      EXPECT_EQ(RegistryMac(instance), permanent);
      EXPECT_EQ(current, permanent);
    }
    CloseFile(file_);
    file_.reset();
    UnloadDriver();
  }
}

// ---------------------------------------------------------------- races and unload

TEST_F(ZrethTest, CancelRacingCompletionCompletesEachReadOnce) {
  Start();
  std::atomic<bool> stop{false};
  // Sends without pause, at alternating IRQLs, so that frames arrive at any point in the life of
  // each READ below.
  std::thread sender([&] {
    uint32_t i = 0;
    while (!stop) {
      SendFrame(adapter_, MakeFrame(64, i), (i & 1) != 0);
      ++i;
    }
  });
  size_t frames = 0;
  // At least 3000 rounds, and on until some READ got frames through (a
  // loaded machine may keep the sender off the CPU for the first ones).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 3000 || (frames == 0 && std::chrono::steady_clock::now() < deadline); ++round) {
    auto io = Read();
    // Every other round lets the sender run before the cancel, so that sometimes the frame wins
    // and sometimes the cancel does.
    if (round % 2 == 0) std::this_thread::yield();
    CancelIo(file_, io->id);
    // The READ may be completing on the sender's thread at this moment, so the result is awaited
    // and not taken straight after the cancel. The time limit turns a lost completion into a
    // failure instead of a hang.
    std::unique_lock<std::mutex> lock(io->m);
    ASSERT_TRUE(io->cv.wait_for(lock, std::chrono::seconds(10), [&] { return io->completions > 0; }));
    ASSERT_EQ(io->completions, 1);
    ASSERT_TRUE(io->status == STATUS_SUCCESS || io->status == STATUS_CANCELLED || io->status == STATUS_DEVICE_BUSY)
        << std::hex << io->status;
    if (io->status == STATUS_SUCCESS) {
      // The request has completed and nothing writes to its data any more, so the batch is parsed
      // without the lock.
      lock.unlock();
      frames += ParseBatch(io->data).size();
    } else {
      EXPECT_TRUE(io->data.empty());
    }
  }
  stop = true;
  // The sender uses the adapter, so it has to end before TearDown unloads the driver.
  sender.join();
  // If every READ had been cancelled, the race would not have been tried at all.
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(OutstandingSends(), 0u);
}

TEST_F(ZrethTest, UnloadWithQueuedFramesAndAPendingReadLeaksNothing) {
  Start();
  // One READ takes at most 21 of these 300 frames, so at least 279 stay queued, and the five short
  // ones below join them.
  for (uint32_t i = 0; i < 300; ++i) SendFrame(adapter_, MakeFrame(1514, i));
  auto drain = Read();
  ASSERT_TRUE(drain->Done());
  for (uint32_t i = 0; i < 5; ++i) SendFrame(adapter_, MakeFrame(60, i));
  std::shared_ptr<File> other;
  ASSERT_EQ(OpenDevice("ZRETH", &other), STATUS_SUCCESS);
  // Brings the link up through the second handle, so the halt has a connected channel to reset.
  auto up = Ioctl(kIoctlConnect, nullptr, 0, 4, other);
  // Halting with the link up resets the channel: queue freed, link reported down.
  ASSERT_EQ(PauseAdapter(adapter_), NDIS_STATUS_SUCCESS);
  HaltAdapter(adapter_);
  // Both handles outlive the adapter and its device, so closing them after the halt must work as
  // well.
  CloseFile(other);
  CloseFile(file_);
  file_.reset();
  UnloadDriver();
  EXPECT_TRUE(LiveObjects().empty());
  // Names the kind and count of whatever was left, which the check above does not show.
  for (auto& [kind, n] : LiveObjects()) ADD_FAILURE() << kind << " x " << n;
}

}  // namespace
}  // namespace zr::ndis
