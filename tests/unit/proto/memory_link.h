// An in-memory byte stream pair for the handshake and record tests: what one
// end sends, the other receives, in order. A receive takes what is there (at
// most `max_chunk` bytes per call, so a test can deliver a record byte by
// byte) and waits in real time up to its time-out. Closing an end lets the
// other read what is left, then end of stream. Both ends may be used from
// different threads; one mutex guards a pair.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "engine/proto/byte_link.h"

namespace zr::test {

class MemoryPipe {
 public:
  struct Direction {
    std::deque<uint8_t> bytes;
    bool closed = false;
  };
  std::mutex m;
  std::condition_variable cv;
  Direction dir[2];
};

class MemoryLink : public ByteLink {
 public:
  MemoryLink(std::shared_ptr<MemoryPipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}

  int Send(const void* data, size_t size) override {
    std::lock_guard<std::mutex> g(pipe_->m);
    MemoryPipe::Direction& out = pipe_->dir[side_];
    if (out.closed) return -1;  // like TCP, sending to a peer that has closed still succeeds
    const auto* p = static_cast<const uint8_t*>(data);
    out.bytes.insert(out.bytes.end(), p, p + size);
    pipe_->cv.notify_all();
    return static_cast<int>(size);
  }

  int Recv(void* data, size_t size, int timeout_ms) override {
    std::unique_lock<std::mutex> l(pipe_->m);
    MemoryPipe::Direction& in = pipe_->dir[1 - side_];
    auto ready = [&] { return !in.bytes.empty() || in.closed || pipe_->dir[side_].closed; };
    if (timeout_ms < 0) {
      pipe_->cv.wait(l, ready);
    } else if (!pipe_->cv.wait_for(l, std::chrono::milliseconds(timeout_ms), ready)) {
      return -1;
    }
    if (in.bytes.empty()) return pipe_->dir[side_].closed ? -1 : 0;
    size_t n = size < in.bytes.size() ? size : in.bytes.size();
    if (n > max_chunk) n = max_chunk;
    auto* p = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
      p[i] = in.bytes.front();
      in.bytes.pop_front();
    }
    ++receives;
    return static_cast<int>(n);
  }

  // Ends this side's sending (the peer reads end of stream after the rest).
  void Close() {
    std::lock_guard<std::mutex> g(pipe_->m);
    pipe_->dir[side_].closed = true;
    pipe_->cv.notify_all();
  }

  // Bytes the peer has sent that this side has not read yet.
  size_t Pending() {
    std::lock_guard<std::mutex> g(pipe_->m);
    return pipe_->dir[1 - side_].bytes.size();
  }

  size_t max_chunk = static_cast<size_t>(-1);
  int receives = 0;

 private:
  std::shared_ptr<MemoryPipe> pipe_;
  int side_;
};

// Two connected ends.
struct MemoryLinkPair {
  MemoryLinkPair() : pipe(std::make_shared<MemoryPipe>()), a(pipe, 0), b(pipe, 1) {}
  std::shared_ptr<MemoryPipe> pipe;
  MemoryLink a;
  MemoryLink b;
};

}  // namespace zr::test
