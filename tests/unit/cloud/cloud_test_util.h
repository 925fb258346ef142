// Recording fakes of the request client's seams and small waits, shared by
// the cloud tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/config/deployment.h"
#include "shell/cloud/cloud_client.h"

namespace zr::test {

// Records every answer it is handed.
class RecordingHandler : public ICloudAnswerHandler {
 public:
  // The answer is stored under the lock before the wake-up, so a waiter that sees the count can
  // read the entry.
  void OnCloudAnswer(const std::string& name, const std::string& body) override {
    std::lock_guard<std::mutex> g(m_);
    answers_.emplace_back(name, body);
    cv_.notify_all();
  }
  // True once n answers have arrived in all, including those before the call; false after the
  // time-out.
  bool WaitFor(size_t n, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return answers_.size() >= n; });
  }
  // Returns a copy, so a test can index it while further answers arrive.
  std::vector<std::pair<std::string, std::string>> answers() {
    std::lock_guard<std::mutex> g(m_);
    return answers_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> answers_;
};

// Answers the client's questions about its surroundings. The mode and debug code are locked
// because tests change them while requests may be running; the mode starts as client.
class FakeContext : public ICloudContext {
 public:
  int AppMode() override {
    std::lock_guard<std::mutex> g(m_);
    return mode_;
  }
  std::string DebugCode() override {
    std::lock_guard<std::mutex> g(m_);
    return debug_code_;
  }
  std::string OsName() override { return "Windows"; }
  int32_t OsCode() override { return 10; }
  void SetMode(int mode) {
    std::lock_guard<std::mutex> g(m_);
    mode_ = mode;
  }
  void SetDebugCode(std::string code) {
    std::lock_guard<std::mutex> g(m_);
    debug_code_ = std::move(code);
  }

 private:
  std::mutex m_;
  int mode_ = kAppModeClient;
  std::string debug_code_;
};

// Installs fresh fakes for one test and removes them after.
struct CloudSeams {
  std::shared_ptr<FakeContext> context = std::make_shared<FakeContext>();
  std::shared_ptr<RecordingHandler> client = std::make_shared<RecordingHandler>();
  std::shared_ptr<RecordingHandler> server = std::make_shared<RecordingHandler>();
  CloudSeams() {
    SetCloudContext(context);
    SetClientCloudHandler(client);
    SetServerCloudHandler(server);
  }
  ~CloudSeams() {
    // Answers still on their way land in these fakes and not in those of the next test.
    WaitIdle();
    SetCloudContext(nullptr);
    SetClientCloudHandler(nullptr);
    SetServerCloudHandler(nullptr);
  }
  // Waits until no request or delayed request is under way.
  static bool WaitIdle(int timeout_ms = 30000) {
    // Polls the count every 5 ms on the steady clock, so changes of the system time do not matter.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (CloudRequestsInFlight() != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// The values are fixed except for the host, so each call gives the same key (0x3C, 0x43, 0x4A and
// so on), and a double started with one deployment understands a client using another.
inline Deployment TestDeployment(const std::string& host) {
  Deployment d;
  d.cloud_host = host;
  for (size_t i = 0; i < d.builtin_key.size(); ++i) d.builtin_key[i] = static_cast<uint8_t>(0x3C + 7 * i);
  d.peer_check_marker = 0x5A3C1E0F;
  d.web_site = "https://www.example.test";
  d.cloud_domain = "cloud.example.test";
  d.link_host_name = "link-0123456789ab.test";
  return d;
}

}  // namespace zr::test
