// The queue behind the UI loop (see ui_loop.h): a deque under a mutex, a
// condition variable that wakes the UI thread, and a limit on what may wait.
// Linux uses it as the hub; the Windows backend keeps its own window queue.
#include "zr/os/ui_loop.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace zr::os {

namespace {

class QueueUiLoop final : public UiLoop {
 public:
  explicit QueueUiLoop(size_t limit) : limit_(limit) {}

  bool Post(UiMessage message) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (quit_ || queue_.size() >= limit_) return false;
    queue_.push_back(std::move(message));
    wake_.notify_one();
    return true;
  }

  int Run(const std::function<void(UiMessage&)>& handler) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ui_thread_ = std::this_thread::get_id();
    }
    for (;;) {
      UiMessage m;
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [&] { return quit_ || !queue_.empty(); });
        if (quit_) break;
        m = std::move(queue_.front());
        queue_.pop_front();
      }
      if (m.task) {
        m.task();
      } else if (handler) {
        handler(m);
      }
    }
    // Whatever is still queued is dropped here, on the UI thread.
    std::deque<UiMessage> rest;
    {
      std::lock_guard<std::mutex> guard(lock_);
      rest.swap(queue_);
    }
    return code_;
  }

  void Quit(int code) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!quit_) code_ = code;
    quit_ = true;
    wake_.notify_all();
  }

  bool OnUiThread() const override {
    std::lock_guard<std::mutex> guard(lock_);
    return ui_thread_ == std::this_thread::get_id();
  }

 private:
  const size_t limit_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<UiMessage> queue_;
  bool quit_ = false;
  int code_ = 0;
  std::thread::id ui_thread_;
};

}  // namespace

std::unique_ptr<UiLoop> CreateQueueUiLoop(size_t limit) { return std::make_unique<QueueUiLoop>(limit); }

}  // namespace zr::os
