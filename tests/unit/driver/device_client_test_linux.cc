// The main program's control-device client (zr/os/adapter_device.h) against
// the driver served on a Unix socket by DeviceServer, as the driver host
// serves it: overlapped-style requests, cancellation, close with a request
// pending, and the FrameBatch walker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "device_server.h"
#include "kernel.h"
#include "zr/os/adapter_device.h"
#include "zreth.h"

namespace zr::ndis {
namespace {

class DeviceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zr-dc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "reg");
    setenv("ZORVANE_ROOT", (dir_ / "reg").c_str(), 1);
    socket_ = (dir_ / "sock" / "ZRETH").string();
    setenv("ZORVANE_ZRETH_SOCKET", socket_.c_str(), 1);
    ClearViolations();
    SetReceiveSink([this](AdapterId, const uint8_t* d, size_t n) {
      std::lock_guard<std::mutex> lock(m_);
      received_.emplace_back(d, d + n);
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
  }

  std::vector<int> Links() {
    std::lock_guard<std::mutex> lock(m_);
    return links_;
  }
  size_t ReceivedCount() {
    std::lock_guard<std::mutex> lock(m_);
    return received_.size();
  }

  std::filesystem::path dir_;
  std::string socket_;
  DeviceServer server_;
  AdapterId adapter_ = 0;
  std::mutex m_;
  std::vector<std::vector<uint8_t>> received_;
  std::vector<int> links_;
};

TEST_F(DeviceClientTest, RequestsRoundTripThroughTheSocket) {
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

TEST_F(DeviceClientTest, WritesInFlightCompleteOnceEachAndReachTheStackInOrder) {
  uint32_t error = 99;
  auto dev = os::OpenAdapterDevice(&error);
  ASSERT_TRUE(dev) << error;
  ASSERT_GT(dev->WritesInFlight(), 1u);
  os::AdapterIo up;
  ASSERT_EQ(dev->LinkUp(&up), os::kAdapterIoPending);
  ASSERT_TRUE(up.Wait(5000));
  // 300 WRITEs issued without waiting (every tenth empty, which the driver
  // refuses), so the host serves them in batches and answers each batch's
  // completions together.
  constexpr int kWrites = 300;
  std::vector<std::unique_ptr<os::AdapterIo>> ios;
  std::vector<int> hooks(kWrites, 0);
  for (int i = 0; i < kWrites; ++i) {
    ios.push_back(std::make_unique<os::AdapterIo>());
    ios.back()->on_complete = [&hooks, i] { ++hooks[static_cast<size_t>(i)]; };
    std::vector<uint8_t> frame(i % 10 == 9 ? 0 : 60 + i % 7, static_cast<uint8_t>(i));
    ASSERT_EQ(dev->WriteFrame(frame.data(), frame.size(), ios.back().get()), os::kAdapterIoPending);
  }
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(ios[static_cast<size_t>(i)]->Wait(5000)) << i;
    EXPECT_EQ(ios[static_cast<size_t>(i)]->error(), i % 10 == 9 ? 87u : 0u) << i;  // ERROR_INVALID_PARAMETER
    EXPECT_EQ(hooks[static_cast<size_t>(i)], 1) << i;
  }
  std::lock_guard<std::mutex> lock(m_);
  ASSERT_EQ(received_.size(), static_cast<size_t>(kWrites - kWrites / 10));
  size_t at = 0;
  for (int i = 0; i < kWrites; ++i) {
    if (i % 10 == 9) continue;
    EXPECT_EQ(received_[at], std::vector<uint8_t>(60 + i % 7, static_cast<uint8_t>(i))) << i;
    ++at;
  }
}

TEST_F(DeviceClientTest, ClosingWithAReadPendingEndsItAndResetsTheChannel) {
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

  // A second READ while one waits is refused by the driver (ERROR_BUSY).
  auto again = os::OpenAdapterDevice(&error);
  ASSERT_TRUE(again);
  os::AdapterIo first, second;
  ASSERT_EQ(again->ReadFrames(buffer.data(), buffer.size(), &first), os::kAdapterIoPending);
  std::vector<uint8_t> other(32768);
  ASSERT_EQ(again->ReadFrames(other.data(), other.size(), &second), os::kAdapterIoPending);
  ASSERT_TRUE(second.Wait(5000));
  EXPECT_EQ(second.error(), 170u);
  again.reset();  // the last reference closes the handle
  EXPECT_TRUE(first.Done());
}

TEST_F(DeviceClientTest, OpenFailsWithoutAServerOrWhileTheAdapterIsPaused) {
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
