// The send queue every link and the adapter writer use: ISendThread, with its
// unit PacketBuffer.
//
// Any number of producer threads append entries (Push); one consumer, the
// queue's own thread, writes them to the destination (Write, supplied by the
// subclass) in the order of appending, each entry whole before the next. The
// queue owns every block handed to it and frees it once: after writing it,
// when the queue ends, or at destruction.
//
// With coalescing on (set_coalesce), the queue is a byte stream cut into
// chunks of up to the byte limit: a copied entry goes into the free room of
// the last chunk still queued, or starts a new one, and the consumer writes a
// chunk (with whatever small chunks behind it still fit the limit) by one
// Write: fewer calls of the destination, on a stream link fuller packets, and
// no block per entry to allocate, join and free.
//
// Wake-ups: a semaphore (maximum 10000 counts) is released when an entry
// lands in an empty queue (and by Stop); entries behind it ride on that
// count. On every wake the consumer drains the whole queue, checking the
// stop flag between entries, and it only waits after finding the queue
// empty, so no entry is ever left without a count: the one that found the
// queue empty released it. A producer pushing behind others thus touches
// only the queue lock.
//
// Ending: Stop(), or a Write that returns 0 (the destination failed or is
// gone), ends the queue for good. Entries still queued are not written; they
// are freed when the loop returns. From then on Push refuses (returns false)
// and leaves the caller's buffer alone. OnQueueEnded() runs on the queue's
// thread as the loop returns: the place where a subclass clears its owner's
// Slot (ClearIf(this)), after which only transient references remain and the
// object is destroyed as soon as the last of them goes.
//
// Producers find a running queue through a Slot<T> and hold a strong
// reference while they push, so a queue can never be freed under a producer.
//
// Back-pressure: queued_bytes() counts the bytes appended and not yet written
// (the entry in hand included). A producer that can slow down (the gateway's
// relays) tests IsAboveHighWater() and stops reading its source for a while
// instead of growing the queue without limit; Push itself never refuses for
// size.
//
// Direct writes (off by default, set_direct): a producer whose entry finds
// the queue idle (nothing queued or in hand, and no entry for kDirectQuiet)
// may write it itself instead of waking the queue's thread: BeginDirect
// claims the destination (entries pushed meanwhile wait behind it), the
// producer builds its entry and hands it to EndDirect, which gives it to
// TryWrite (the subclass's write that never waits) and queues whatever that
// did not take at the front, for the queue's thread (with coalescing on, as
// a chunk that later entries join). A lone packet then costs no thread
// switch; a stream still goes through the thread, which joins its entries.
// Only a destination whose TryWrite can take bytes at once turns them on: on
// any other, every claimed entry would only reach the queue later, alone.
//
// Locks: the queue lock is held only while one entry is appended or taken,
// never while writing, and nothing else is locked under it: it is the
// innermost lock of the system.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "engine/core/thread.h"

namespace zr {

// One unit of bytes. When `owned` is set, Release frees `data`, which must
// then come from Allocate (new[]). A plain record: copying it copies the
// pointer, not the bytes.
struct PacketBuffer {
  uint8_t* data = nullptr;
  int32_t length = 0;
  bool owned = false;

  // data none, length 0, owned false; frees nothing.
  void Init() {
    data = nullptr;
    length = 0;
    owned = false;
  }
  // Frees the block when owned, then Init().
  void Release();
  // A fresh owned heap block of `length` bytes (uninitialised); an empty
  // buffer when length is negative or the memory is not there.
  static PacketBuffer Allocate(int32_t length);
};

class ISendThread : public CThread {
 public:
  static constexpr int32_t kMaxSignalCount = 10000;
  static constexpr size_t kDefaultHighWaterBytes = 4u << 20;
  // What a session's queue joins into one write of its link.
  static constexpr size_t kRecordCoalesceBytes = 32u << 10;

  ISendThread();
  ~ISendThread() override;

  // Direct writes: no entry for this long makes the queue idle.
  static constexpr auto kDirectQuiet = std::chrono::microseconds(100);

  // Copying form: appends a copy of the bytes. True when appended; false when
  // the queue has ended (nothing appended) or the length passes INT32_MAX.
  bool Push(const void* data, size_t length);
  bool Push(const PacketBuffer& buffer) {
    return buffer.length >= 0 && Push(buffer.data, static_cast<size_t>(buffer.length));
  }
  // Push(buffer, false) copies; Push(buffer, true) takes: the block (which
  // must come from PacketBuffer::Allocate) passes to the queue and `buffer`
  // is emptied (Init). When refused the buffer is left as it was and stays
  // the caller's to release.
  bool Push(PacketBuffer& buffer, bool take);

  // Ends the queue: the loop returns at its next wake (after the entry in
  // hand, if any) without writing what is still queued. Does not wait.
  void Stop();

  // True once Stop was called, Write returned 0 or the loop returned.
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  size_t queued_bytes() const { return queued_bytes_.load(std::memory_order_relaxed); }
  // Entries queued (with coalescing on: chunks) behind the one in hand.
  size_t queued_count() const;
  // The byte limit IsAboveHighWater tests against; 0 means none.
  void set_high_water(size_t bytes) { high_water_.store(bytes, std::memory_order_relaxed); }
  size_t high_water() const { return high_water_.load(std::memory_order_relaxed); }
  // Coalescing (off by default): entries queued together are written with
  // one Write of up to `bytes` bytes, in order, for a destination that is a
  // byte stream (a session's link); a destination that takes one unit per
  // entry (frames) leaves it off. Set before the first Push.
  void set_coalesce(size_t bytes) { coalesce_bytes_.store(bytes, std::memory_order_relaxed); }
  // Direct writes (see above; off by default), idle after `quiet` without
  // an entry. Set before the first Push.
  void set_direct(bool on, std::chrono::microseconds quiet = kDirectQuiet) {
    direct_quiet_ = quiet;
    direct_.store(on, std::memory_order_relaxed);
  }
  // True when the caller may write its next entry itself: the queue is idle
  // and now claimed until EndDirect or CancelDirect, which the caller must
  // then call (the claim holds back the queue's thread). False: Push as
  // usual. `batch`: the entry is a run of records joined by the caller (a
  // chunk's worth, as the queue's thread would write it), so only an empty
  // queue with nothing in hand counts, not the quiet spell.
  bool BeginDirect(bool batch = false);
  // Writes the claimed entry through TryWrite and queues the rest (all of it
  // when TryWrite took nothing); nothing when the queue ended meanwhile.
  void EndDirect(const uint8_t* data, size_t length);
  // Gives the claim back without an entry.
  void CancelDirect();
  bool IsAboveHighWater() const {
    const size_t limit = high_water();
    return limit != 0 && queued_bytes() > limit;
  }

 protected:
  // The queue loop (see above).
  void Run() override;
  // Writes bytes of one entry; returns how many were taken (1..length), or 0
  // when the destination failed or is gone, which ends the queue. Called on
  // the queue's thread only, without any lock of the queue held.
  virtual int32_t Write(const uint8_t* data, int32_t length) = 0;
  // Direct writes: takes what the destination accepts at once, without
  // waiting (0..length); called on a producer's thread, never while the
  // queue's thread writes. The default takes nothing.
  virtual int32_t TryWrite(const uint8_t* data, int32_t length) {
    (void)data;
    (void)length;
    return 0;
  }
  // Runs on the queue's thread when the loop returns.
  virtual void OnQueueEnded() {}

 private:
  struct Entry {
    std::unique_ptr<uint8_t[]> data;
    int32_t length = 0;
    int32_t capacity = 0;  // a chunk's size; later copies may fill length..capacity
  };

  // Appends under the lock unless ended; then signals when the queue was
  // empty. False when refused.
  bool Append(Entry entry);
  // Coalescing on: copies into the last queued chunk when it has the room.
  // False (nothing copied) when it has not; *refused when the queue ended.
  bool AppendToLastChunk(const void* data, size_t length, bool* refused);
  // Takes the front entry under the lock; false when empty.
  bool Pop(Entry* out);
  // Takes the front entry when it holds at most `room` bytes.
  bool PopIfFits(size_t room, Entry* out);
  // Marks the queue ended and frees what is still queued.
  void EndQueue();

  mutable CCriticalSection lock_;
  std::deque<Entry> queue_;  // guarded by lock_
  CSemaphore signal_{0, kMaxSignalCount};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};  // written under lock_, read anywhere
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<size_t> high_water_{kDefaultHighWaterBytes};
  std::atomic<size_t> coalesce_bytes_{0};
  std::atomic<bool> direct_{false};
  // Guarded by lock_: the queue's thread has an entry in hand; a producer
  // writes directly; when the last entry came (direct writes only).
  bool consumer_busy_ = false;
  bool direct_busy_ = false;
  std::chrono::steady_clock::time_point last_push_{};     // the epoch: none yet
  std::chrono::microseconds direct_quiet_{kDirectQuiet};  // set before use
};

}  // namespace zr
