// The hub over the OS layer's UI loop: what every thread posts to (IHub) and
// what the UI thread drains (UiLoop::Run). An AppMessage rides in the loop
// message's payload; a refused post (full queue, loop ended) drops it on the
// poster's side.
//
// Threads: Post from any thread; TakeMessage on the UI thread.
#pragma once

#include <memory>

#include "shell/frame/hub.h"
#include "zr/os/ui_loop.h"

namespace zr {

class UiHub final : public IHub {
 public:
  explicit UiHub(os::UiLoop* loop) : loop_(loop) {}
  bool Post(AppMessage message) override;
  // The AppMessage a loop message carries; nullptr for another kind.
  static const AppMessage* TakeMessage(const os::UiMessage& message);

 private:
  os::UiLoop* const loop_;
};

}  // namespace zr
