// ISendThread: append under the lock, signal, drain on the queue's thread.
//
// Push appends under lock_ and, when it found the queue empty, releases the
// semaphore after leaving the lock. A refused release (count at its maximum)
// is harmless: the count is then non-zero, so the consumer wakes again and,
// draining, reaches the entry.
// The consumer takes one entry at a time under lock_ and writes it with no
// lock held. EndQueue sets ended_ under lock_, so once it has run no Push can
// append; whatever was appended before is freed there or by the destructor.
#include "engine/core/send_queue.h"

#include <vector>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace zr {

void PacketBuffer::Release() {
  if (owned) delete[] data;
  Init();
}

PacketBuffer PacketBuffer::Allocate(int32_t length) {
  PacketBuffer b;
  if (length < 0) return b;
  b.data = new (std::nothrow) uint8_t[length > 0 ? static_cast<size_t>(length) : 1];
  if (!b.data) return b;
  b.length = length;
  b.owned = true;
  return b;
}

ISendThread::ISendThread() = default;

ISendThread::~ISendThread() {
  // Entries never written (a queue that was never started, or one whose loop
  // ended): unique_ptr frees each block once.
  std::lock_guard<CCriticalSection> g(lock_);
  queue_.clear();
}

bool ISendThread::BeginDirect(bool batch) {
  if (!direct_.load(std::memory_order_relaxed)) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<CCriticalSection> g(lock_);
  // Never pushed: quiet, however long the clock has run (a steady clock may
  // start at boot, less than a quiet spell ago).
  const bool quiet =
      batch || last_push_ == std::chrono::steady_clock::time_point{} || now - last_push_ >= direct_quiet_;
  last_push_ = now;
  if (!quiet || ended_.load(std::memory_order_relaxed) || !queue_.empty() || consumer_busy_ || direct_busy_) {
    return false;
  }
  direct_busy_ = true;
  return true;
}

void ISendThread::CancelDirect() {
  bool waiting;
  {
    std::lock_guard<CCriticalSection> g(lock_);
    direct_busy_ = false;
    waiting = !queue_.empty();
  }
  if (waiting) signal_.Release();  // entries pushed meanwhile
}

void ISendThread::EndDirect(const uint8_t* data, size_t length) {
  if (length > static_cast<size_t>(INT32_MAX)) length = 0;
  int32_t taken = 0;
  if (length != 0 && !ended()) {
    queued_bytes_.fetch_add(length, std::memory_order_relaxed);
    taken = TryWrite(data, static_cast<int32_t>(length));
    if (taken < 0) taken = 0;
    if (static_cast<size_t>(taken) > length) taken = static_cast<int32_t>(length);
    queued_bytes_.fetch_sub(length, std::memory_order_relaxed);
  }
  // The rest goes ahead of whatever was pushed meanwhile. With coalescing
  // on it is a chunk like any other: entries pushed after it (while it is
  // the last one queued) are copied into its room and go out with it.
  Entry rest;
  const size_t left = length - static_cast<size_t>(taken);
  if (left != 0) {
    const size_t limit = std::min(coalesce_bytes_.load(std::memory_order_relaxed), static_cast<size_t>(INT32_MAX));
    const size_t size = std::max(left, limit);
    rest.data.reset(new (std::nothrow) uint8_t[size]);
    if (rest.data) {
      std::memcpy(rest.data.get(), data + taken, left);
      rest.length = static_cast<int32_t>(left);
      rest.capacity = static_cast<int32_t>(size);
    }
  }
  bool waiting;
  {
    std::lock_guard<CCriticalSection> g(lock_);
    direct_busy_ = false;
    if (rest.data && !ended_.load(std::memory_order_relaxed)) {
      queued_bytes_.fetch_add(left, std::memory_order_relaxed);
      queue_.push_front(std::move(rest));
    }
    waiting = !queue_.empty();
  }
  if (waiting) signal_.Release();
}

bool ISendThread::Append(Entry entry) {
  const size_t bytes = static_cast<size_t>(entry.length);
  bool was_empty;
  {
    std::lock_guard<CCriticalSection> g(lock_);
    if (ended_.load(std::memory_order_relaxed)) return false;
    if (direct_.load(std::memory_order_relaxed)) last_push_ = std::chrono::steady_clock::now();
    queued_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    was_empty = queue_.empty();
    queue_.push_back(std::move(entry));
  }
  // Behind other entries: the count of the first one wakes the consumer.
  // A refused release still leaves a count for the consumer (see above).
  if (was_empty) signal_.Release();
  return true;
}

bool ISendThread::AppendToLastChunk(const void* data, size_t length, bool* refused) {
  std::lock_guard<CCriticalSection> g(lock_);
  if (ended_.load(std::memory_order_relaxed)) {
    *refused = true;
    return false;
  }
  if (queue_.empty()) return false;
  Entry& last = queue_.back();
  if (static_cast<size_t>(last.capacity - last.length) < length) return false;
  if (direct_.load(std::memory_order_relaxed)) last_push_ = std::chrono::steady_clock::now();
  if (length > 0) std::memcpy(last.data.get() + last.length, data, length);
  last.length += static_cast<int32_t>(length);
  queued_bytes_.fetch_add(length, std::memory_order_relaxed);
  return true;
}

bool ISendThread::Push(const void* data, size_t length) {
  if (length > static_cast<size_t>(INT32_MAX) || (length > 0 && !data)) return false;
  if (ended()) return false;  // early out; Append checks again under the lock
  // Coalescing: into the room of the last chunk, else a new chunk of the
  // limit's size (or of the entry's, when larger).
  const size_t limit = std::min(coalesce_bytes_.load(std::memory_order_relaxed), static_cast<size_t>(INT32_MAX));
  if (limit != 0) {
    bool refused = false;
    if (AppendToLastChunk(data, length, &refused)) return true;
    if (refused) return false;
  }
  const size_t size = std::max(length, limit);
  Entry e;
  e.data.reset(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
  if (!e.data) return false;
  if (length > 0) std::memcpy(e.data.get(), data, length);
  e.length = static_cast<int32_t>(length);
  e.capacity = static_cast<int32_t>(size);
  return Append(std::move(e));
}

bool ISendThread::Push(PacketBuffer& buffer, bool take) {
  if (!take) return Push(static_cast<const PacketBuffer&>(buffer));
  if (buffer.length < 0 || (buffer.length > 0 && !buffer.data)) return false;
  bool was_empty;
  {
    std::lock_guard<CCriticalSection> g(lock_);
    if (ended_.load(std::memory_order_relaxed)) return false;  // the caller keeps its block
    if (direct_.load(std::memory_order_relaxed)) last_push_ = std::chrono::steady_clock::now();
    Entry e;
    e.data.reset(buffer.data);
    e.length = buffer.length;
    e.capacity = buffer.length;  // the caller's block: nothing joins it in place
    buffer.Init();
    queued_bytes_.fetch_add(static_cast<size_t>(e.length), std::memory_order_relaxed);
    was_empty = queue_.empty();
    queue_.push_back(std::move(e));
  }
  if (was_empty) signal_.Release();
  return true;
}

void ISendThread::Stop() {
  {
    std::lock_guard<CCriticalSection> g(lock_);
    stop_.store(true, std::memory_order_release);
    ended_.store(true, std::memory_order_release);
  }
  signal_.Release();
}

size_t ISendThread::queued_count() const {
  std::lock_guard<CCriticalSection> g(lock_);
  return queue_.size();
}

bool ISendThread::PopIfFits(size_t room, Entry* out) {
  std::lock_guard<CCriticalSection> g(lock_);
  if (queue_.empty() || static_cast<size_t>(queue_.front().length) > room) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

bool ISendThread::Pop(Entry* out) {
  std::lock_guard<CCriticalSection> g(lock_);
  // Done with the entry before; a direct write holds the destination (it
  // signals again when entries wait behind it).
  consumer_busy_ = false;
  if (queue_.empty() || direct_busy_) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  consumer_busy_ = true;
  return true;
}

void ISendThread::EndQueue() {
  std::deque<Entry> rest;
  {
    std::lock_guard<CCriticalSection> g(lock_);
    ended_.store(true, std::memory_order_release);
    rest.swap(queue_);
  }
  size_t bytes = 0;
  for (const Entry& e : rest) bytes += static_cast<size_t>(e.length);
  queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  // `rest` frees the blocks here, outside the lock.
}

void ISendThread::Run() {
  bool failed = false;
  std::vector<uint8_t> joined;  // entries written together (coalescing on)
  while (!failed) {
    signal_.Wait();
    if (stop_.load(std::memory_order_acquire)) break;
    Entry e;
    while (!stop_.load(std::memory_order_acquire) && Pop(&e)) {
      const uint8_t* data = e.data.get();
      int32_t length = e.length;
      // Entries queued behind this one join it while they fit the limit:
      // one write of the destination carries them all, in order.
      const size_t limit = coalesce_bytes_.load(std::memory_order_relaxed);
      Entry next;
      if (limit != 0 && static_cast<size_t>(length) < limit && PopIfFits(limit - static_cast<size_t>(length), &next)) {
        joined.assign(data, data + length);
        do {
          joined.insert(joined.end(), next.data.get(), next.data.get() + next.length);
          next.data.reset();
        } while (PopIfFits(limit - joined.size(), &next));
        data = joined.data();
        length = static_cast<int32_t>(joined.size());
      }
      int32_t pos = 0;
      while (pos < length) {
        int32_t n = Write(data + pos, length - pos);
        if (n <= 0) {
          failed = true;
          break;
        }
        if (n > length - pos) n = length - pos;  // a Write may not claim more than offered
        pos += n;
      }
      queued_bytes_.fetch_sub(static_cast<size_t>(length), std::memory_order_relaxed);
      e.data.reset();  // written whole, or the entry in hand of a failed Write
      if (failed) break;
    }
  }
  EndQueue();
  OnQueueEnded();
}

}  // namespace zr
