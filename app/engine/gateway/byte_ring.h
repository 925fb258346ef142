// A byte FIFO for the TCP relay's two directions: appended at the tail,
// consumed at the head, read at any offset. Storage grows by doubling up to
// a fixed limit and is allocated only when first needed, so an idle relay
// costs nothing. Not thread-safe: the TCP relay table lock guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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
  // The contiguous bytes at the head.
  const uint8_t* HeadSpan(size_t* n) const {
    *n = size_ == 0 ? 0 : std::min(size_, cap_ - head_);
    return size_ == 0 ? nullptr : buf_.get() + head_;
  }
  void Consume(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) % cap_;
  }
  void Clear() {
    buf_.reset();
    cap_ = head_ = size_ = 0;
  }

 private:
  void Grow(size_t need) {
    if (need <= cap_) return;
    size_t cap = cap_ ? cap_ : 16384;
    while (cap < need) cap *= 2;
    cap = std::min(cap, limit_);
    std::unique_ptr<uint8_t[]> b(new uint8_t[cap]);
    if (size_) Peek(0, b.get(), size_);
    buf_ = std::move(b);
    cap_ = cap;
    head_ = 0;
  }

  size_t limit_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, head_ = 0, size_ = 0;
};

}  // namespace zr::gw
