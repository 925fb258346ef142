// A byte FIFO for the TCP relay's two directions: appended at the tail,
// consumed at the head, read at any offset. Storage grows by doubling up to
// a fixed limit and is allocated only when first needed, so an idle relay
// costs nothing. Not thread-safe: the TCP relay table lock guards it.
//
// Socket I/O without the lock: the relay thread pins the ring, takes the
// contiguous span at the head (to send) or at the tail (to receive into)
// and drops the lock for the system call. While pinned, storage that
// growth or Clear would free is kept (retired) until Unpin, so the span
// stays valid; the head never jumps back on Consume, so a tail span stays
// where the ring expects it. Appends (other thread) only touch free space,
// never the head span being sent; only the pinning thread commits into the
// tail span.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace zr::gw {

class ByteRing {
 public:
  explicit ByteRing(size_t limit) : limit_(limit) {}

  size_t size() const { return size_; }
  size_t limit() const { return limit_; }
  size_t free_space() const { return limit_ - size_; }
  bool empty() const { return size_ == 0; }

  // Appends up to free_space() bytes; returns how many were taken.
  size_t Append(const uint8_t* data, size_t n) {
    n = std::min(n, free_space());
    if (n == 0) return 0;
    Grow(size_ + n);
    size_t tail = (head_ + size_) % cap_;
    size_t first = std::min(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, data, first);
    std::memcpy(buf_.get(), data + first, n - first);
    size_ += n;
    return n;
  }
  // Copies n bytes starting `offset` bytes after the head (offset + n <= size).
  void Peek(size_t offset, uint8_t* out, size_t n) const {
    size_t at = (head_ + offset) % cap_;
    size_t first = std::min(n, cap_ - at);
    std::memcpy(out, buf_.get() + at, first);
    std::memcpy(out + first, buf_.get(), n - first);
  }
  // The contiguous bytes from `offset` bytes after the head (offset < size)
  // to the end of the data or of the storage: *n gets their length.
  const uint8_t* SpanAt(size_t offset, size_t* n) const {
    const size_t at = (head_ + offset) % cap_;
    *n = std::min(size_ - offset, cap_ - at);
    return buf_.get() + at;
  }
  // The contiguous bytes at the head.
  const uint8_t* HeadSpan(size_t* n) const {
    *n = size_ == 0 ? 0 : std::min(size_, cap_ - head_);
    return size_ == 0 ? nullptr : buf_.get() + head_;
  }
  void Consume(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    if (cap_) head_ = (head_ + n) % cap_;
  }
  void Clear() {
    Retire();
    cap_ = head_ = size_ = 0;
  }
  // Room at the tail for up to `want` bytes (grown as needed), contiguous;
  // *n gets its length (0 when full). Commit(k) then appends k <= *n bytes
  // written there.
  uint8_t* TailSpan(size_t want, size_t* n) {
    want = std::min(want, free_space());
    *n = 0;
    if (want == 0) return nullptr;
    Grow(size_ + want);
    const size_t tail = (head_ + size_) % cap_;
    *n = std::min(cap_ - size_, cap_ - tail);
    return buf_.get() + tail;
  }
  void Commit(size_t n) { size_ += std::min(n, cap_ - size_); }
  void Pin() { pinned_ = true; }
  void Unpin() {
    pinned_ = false;
    retired_.reset();
    retired_more_.clear();
  }

 private:
  void Grow(size_t need) {
    if (need <= cap_) return;
    size_t cap = cap_ ? cap_ : 16384;
    while (cap < need) cap *= 2;
    cap = std::min(cap, limit_);
    std::unique_ptr<uint8_t[]> b(new uint8_t[cap]);
    if (size_) Peek(0, b.get(), size_);
    Retire();
    buf_ = std::move(b);
    cap_ = cap;
    head_ = 0;
  }

  // Frees the storage, or keeps it until Unpin while a span may be in use.
  void Retire() {
    if (!pinned_ || !buf_) {
      buf_.reset();
      return;
    }
    if (retired_) retired_more_.push_back(std::move(retired_));
    retired_ = std::move(buf_);
  }

  size_t limit_;
  std::unique_ptr<uint8_t[]> buf_;
  bool pinned_ = false;
  std::unique_ptr<uint8_t[]> retired_;
  std::vector<std::unique_ptr<uint8_t[]>> retired_more_;
  size_t cap_ = 0, head_ = 0, size_ = 0;
};

}  // namespace zr::gw
