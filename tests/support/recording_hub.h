// A hub for tests: keeps every posted message, in order, instead of handing
// it to a UI thread. Install with ScopedRecordingHub; read with Messages()
// or Statements() (the JavaScript statements only).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/frame/hub.h"

namespace zr::test {

class RecordingHub : public IHub {
 public:
  bool Post(AppMessage message) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (refuse_) return false;
    messages_.push_back(std::move(message));
    return true;
  }
  std::vector<AppMessage> Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  std::vector<std::string> Statements() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const AppMessage& m : messages_) {
      if (m.id == kRunScriptMessage) out.push_back(m.text);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.clear();
  }
  // Every later post is refused (a full queue).
  void Refuse(bool refuse) {
    std::lock_guard<std::mutex> guard(lock_);
    refuse_ = refuse;
  }

 private:
  std::mutex lock_;
  std::vector<AppMessage> messages_;
  bool refuse_ = false;
};

// Installs a RecordingHub for the scope and removes it afterwards.
class ScopedRecordingHub {
 public:
  ScopedRecordingHub() : hub_(std::make_shared<RecordingHub>()) { SetHub(hub_); }
  ~ScopedRecordingHub() { SetHub(nullptr); }
  ScopedRecordingHub(const ScopedRecordingHub&) = delete;
  ScopedRecordingHub& operator=(const ScopedRecordingHub&) = delete;
  RecordingHub& operator*() { return *hub_; }
  RecordingHub* operator->() { return hub_.get(); }

 private:
  std::shared_ptr<RecordingHub> hub_;
};

}  // namespace zr::test
