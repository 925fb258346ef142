// ISendThread: append under the lock, signal, drain on the queue's thread.
//
// Push appends under lock_ and releases the semaphore after leaving the lock.
// A refused release (count at its maximum) is harmless: the count is then
// non-zero, so the consumer wakes again and, draining, reaches the entry.
// The consumer takes one entry at a time under lock_ and writes it with no
// lock held. EndQueue sets ended_ under lock_, so once it has run no Push can
// append; whatever was appended before is freed there or by the destructor.
#include "engine/core/send_queue.h"

#include <vector>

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

bool ISendThread::Append(Entry entry) {
  const size_t bytes = static_cast<size_t>(entry.length);
  {
    std::lock_guard<CCriticalSection> g(lock_);
    if (ended_.load(std::memory_order_relaxed)) return false;
    queued_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    queue_.push_back(std::move(entry));
  }
  // A refused release still leaves a count for the consumer (see above).
  signal_.Release();
  return true;
}

bool ISendThread::Push(const void* data, size_t length) {
  if (length > static_cast<size_t>(INT32_MAX) || (length > 0 && !data)) return false;
  if (ended()) return false;  // early out; Append checks again under the lock
  Entry e;
  e.data.reset(new (std::nothrow) uint8_t[length > 0 ? length : 1]);
  if (!e.data) return false;
  if (length > 0) std::memcpy(e.data.get(), data, length);
  e.length = static_cast<int32_t>(length);
  return Append(std::move(e));
}

bool ISendThread::Push(PacketBuffer& buffer, bool take) {
  if (!take) return Push(static_cast<const PacketBuffer&>(buffer));
  if (buffer.length < 0 || (buffer.length > 0 && !buffer.data)) return false;
  {
    std::lock_guard<CCriticalSection> g(lock_);
    if (ended_.load(std::memory_order_relaxed)) return false;  // the caller keeps its block
    Entry e;
    e.data.reset(buffer.data);
    e.length = buffer.length;
    buffer.Init();
    queued_bytes_.fetch_add(static_cast<size_t>(e.length), std::memory_order_relaxed);
    queue_.push_back(std::move(e));
  }
  signal_.Release();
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
  if (queue_.empty()) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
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
