// Fixture of the client controller tests: a private store, a recording hub
// (the page calls and message boxes the controllers post), and a recording
// ClientPlatform in place of the session, the adapter link, cloud requests,
// timers and threads. Helpers read the page back: the last text set on an
// element, the message boxes, the dialogs opened.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/base64.h"
#include "engine/store/pair_list.h"
#include "engine/store/prefs.h"
#include "shell/client/client_controller.h"
#include "shell/client/client_state.h"
#include "shell/frame/hub.h"
#include "shell/frame/identity.h"
#include "support/recording_hub.h"
#include "unit/store/store_env.h"

namespace zr::test {

// Checks the predicate about every 5 ms: the default of 5000 gives 1000 sleeps, then one last
// check decides. With ms below 5 the loop runs zero times and that last check is the whole wait.
// The predicate runs on the calling thread without a lock, so it must read another thread's data
// through calls that lock for themselves.
inline bool WaitForText(const std::function<bool()>& pred, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Each command becomes one text line, such as "ping:host" or "session:key|password|device", and
// each query returns a public field that the test sets. Tests therefore steer the controller
// through the fields and check it through Calls().
class FakePlatform : public ClientPlatform {
 public:
  bool AdapterRunning() override { return adapter_running; }
  void StopAdapter() override {
    Add("stop_adapter");
    // Clearing the flag makes the next AdapterRunning() answer as it would after a stop;
    // StopSession() does the same for the session.
    adapter_running = false;
  }
  bool SessionRunning() override { return session_running; }
  void StopSession() override {
    Add("stop_session");
    session_running = false;
  }
  void StartSession(const std::string& key, const std::string& password, const std::string& device) override {
    Add("session:" + key + "|" + password + "|" + device);
    session_running = true;
  }
  void SendSpeedTest(int32_t n) override { Add("speed:" + std::to_string(n)); }
  std::string SessionStats() override { return stats; }
  uint64_t SessionBytesUp() override { return bytes_up; }
  bool SessionPlain() override { return plain; }
  void SendRequest(const std::string& name, const std::string& params) override {
    Add("request:" + name + "?" + params);
  }
  void SendDelayedRequest(const std::string& name, const std::string& params) override {
    Add("delayed:" + name + "?" + params);
  }
  void StartTimer(const std::string& name, std::function<bool()> tick) override {
    // Add() takes m_ itself and lets it go before the guard below; std::mutex is not recursive, so
    // calling Add() under the guard would deadlock.
    Add("timer:" + name);
    std::lock_guard<std::mutex> g(m_);
    // The tick is kept but not run, so no time passes unless a test calls it. A second timer of
    // the same name replaces the first.
    timers[name] = std::move(tick);
  }
  std::string UserSidText() override { return sid; }
  void StartLanDiscovery() override { Add("discovery"); }
  void OpenShare(const std::string& host) override { Add("share:" + host); }
  void StartPing(const std::string& host) override { Add("ping:" + host); }
  void BlockButton(const std::string& id) override { Add("block:" + id); }

  void Add(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    calls.push_back(line);
  }
  std::vector<std::string> Calls() {
    // The guard lasts until the return value is copied, so callers iterate over a snapshot while
    // other threads may still add lines.
    std::lock_guard<std::mutex> g(m_);
    return calls;
  }
  // Calls that begin with the prefix.
  std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& c : Calls()) {
      // The match is anchored at the start, so "session:" does not pick up "stop_session". A line
      // shorter than the prefix just compares unequal.
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    }
    return out;
  }

  // These answers are not guarded by m_, so a test should set them before another thread can read
  // them.
  bool adapter_running = false;
  bool session_running = false;
  bool plain = false;
  std::string stats;
  uint64_t bytes_up = 0;
  std::string sid;
  std::map<std::string, std::function<bool()>> timers;

 private:
  std::mutex m_;
  std::vector<std::string> calls;
};

class ClientTest : public zr::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base class goes first, as the settings and the pair list below need its store. The
    // client state, pending pair id, password and identity are reached through free functions, not
    // the fixture, so they are set for each test.
    StoreTest::SetUp();
    platform_ = std::make_shared<FakePlatform>();
    SetClientPlatform(platform_);
    SetClientState(kClientIdle);
    SetPendingConnectPairId(0);
    SetConnectionPassword("");
    AppIdentity id;
    id.machine_guid = "6a1c2b3d-0000-4000-8000-00000000beef";
    id.device_name = "Laptop";
    SetAppIdentity(id);
    ClientPairList().Load(keys::pref_cli_paired_servers);
  }
  void TearDown() override {
    // The controllers let go of the fake before the base class takes the store down; platform_
    // still holds it until the fixture is destroyed.
    SetClientPlatform(nullptr);
    SetClientState(kClientIdle);
    StoreTest::TearDown();
  }

  // A paired server, selected.
  void AddServer(int32_t id, const std::string& key = "AAECAwQFBgcICQoLDA0ODw__", const std::string& name = "Desk",
                 const std::string& hw = "svrHwId") {
    // ASSERT_TRUE leaves only this helper: when Add() fails nothing is selected, but the calling
    // test goes on.
    ASSERT_TRUE(ClientPairList().Add(id, key, name, hw));
    SelectServer(id);
  }

  // The texts each element was set to, in order (decoded).
  std::vector<std::string> Texts(const std::string& element) {
    std::vector<std::string> out;
    // The whole statement must match, with no space after the comma. The first group is the
    // element id, the second the encoded text.
    static const std::regex set_text(R"(^setText\('([a-z0-9_]+)','([^']*)'\)$)");
    for (const std::string& s : hub_->Statements()) {
      std::smatch m;
      if (std::regex_match(s, m, set_text) && m[1] == element) out.push_back(DecodeModifiedBase64Text(m[2].str()));
    }
    return out;
  }
  std::string LastText(const std::string& element) {
    std::vector<std::string> t = Texts(element);
    return t.empty() ? "<none>" : t.back();
  }
  std::string Status() { return LastText("cli_txt_status"); }
  std::vector<std::string> Boxes() {
    std::vector<std::string> out;
    for (const AppMessage& m : hub_->Messages()) {
      if (m.id == kShowMessageBoxMessage) out.push_back(m.text);
    }
    return out;
  }
  bool Posted(const std::string& statement) {
    for (const std::string& s : hub_->Statements()) {
      // The comparison is exact, so spacing counts: dialog calls have a space after the comma,
      // setText calls do not.
      if (s == statement) return true;
    }
    return false;
  }

  // As a member it exists before SetUp() and outlives TearDown(), so it is in place for the whole
  // test.
  test::ScopedRecordingHub hub_;
  std::shared_ptr<FakePlatform> platform_;
};

}  // namespace zr::test
