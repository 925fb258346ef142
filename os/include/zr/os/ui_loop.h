// The UI thread's message loop: the one queue that every other thread posts
// to and the UI thread drains, one message at a time, in posting order.
//
// Windows: the hidden hub window "Zorvane_cls" and the thread's message
// queue (PostMessage with the message id; the payload travels as a heap
// pointer the UI thread takes back). Linux: a queue under a mutex with a
// condition variable. Both refuse a post once `limit` messages are waiting
// (Windows' own per-thread limit is 10,000), and after Quit.
//
// A message is an id with two numbers and an optional payload; a message
// with a task runs the task on the UI thread instead of going to the
// handler (the page bridge uses that to run a page's call on the UI thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zr::os {

struct UiMessage {
  uint32_t id = 0;
  uint64_t wparam = 0;
  uint64_t lparam = 0;
  std::shared_ptr<void> payload;
  std::function<void()> task;
};

class UiLoop {
 public:
  virtual ~UiLoop() = default;
  // Any thread. False when the queue is full or the loop has ended.
  virtual bool Post(UiMessage message) = 0;
  // On the UI thread: hands every message to `handler` (tasks run
  // themselves) until Quit; returns Quit's code.
  virtual int Run(const std::function<void(UiMessage& message)>& handler) = 0;
  // Any thread: Run returns after the message it is handling now.
  virtual void Quit(int code) = 0;
  // True on the thread that runs Run.
  virtual bool OnUiThread() const = 0;
};

std::unique_ptr<UiLoop> CreateUiLoop(size_t limit);

// The portable queue (the Linux hub; tests).
std::unique_ptr<UiLoop> CreateQueueUiLoop(size_t limit);

}  // namespace zr::os
