// The shared-memory rings between the program and the driver host on Linux:
// the control device's requests and completions without a socket message
// per frame.
//
// The program makes one block of shared memory per handle (a sealed memfd,
// passed to the host over the handle's socket) holding two rings: requests
// (program -> host) and completions (host -> program). Each ring has one
// producer (its side serialises its own threads) and one consumer. A ring is
// a byte area of a power-of-two size with two free-running 32-bit counters:
// `head` (bytes the producer published) and `tail` (bytes the consumer is
// done with). Records are 8-byte aligned: a 24-byte header (kind, id, a word,
// an output length, the payload length, reserved; little-endian) and the
// payload. A record never wraps: one that does not fit before the area's end
// goes to its start, after a pad record (or, with fewer than 24 bytes left,
// after those bytes, which both sides skip).
//
// Doorbells: a consumer that finds its ring empty looks again for a few tens
// of microseconds, then sets its `sleeping` word, looks once more and blocks
// on the socket. A producer that publishes and finds `sleeping` set clears
// it and sends a kick message on the socket, so a ring that keeps moving
// costs no system call at all.
//
// Each side reads the other's bytes as outside input: counters that claim
// more than the ring holds, or a record that runs past the published bytes
// or the area's end, mark the ring broken (the connection is then ended).
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zr/wire.h"

namespace zr::os::adapter_ring {

inline constexpr size_t kRecordHeader = 24;
inline constexpr uint32_t kRequestBytes = 1u << 20;
inline constexpr uint32_t kCompletionBytes = 512u << 10;
inline constexpr uint32_t kRecordRequest = 1;   // id, control code, output length, input bytes
inline constexpr uint32_t kRecordComplete = 2;  // id, NT status, 0, output bytes
inline constexpr uint32_t kRecordPad = 3;       // the rest of the area is unused

// One ring's counters, each on a cache line of its own.
struct Counters {
  alignas(64) uint32_t head;
  alignas(64) uint32_t tail;
  alignas(64) uint32_t sleeping;
  char pad[60];
};
static_assert(sizeof(Counters) == 192);

// The shared block: both rings' counters, then the two areas.
inline constexpr size_t kRequestCounters = 0;
inline constexpr size_t kCompletionCounters = sizeof(Counters);
inline constexpr size_t kRequestArea = 2 * sizeof(Counters);
inline constexpr size_t kCompletionArea = kRequestArea + kRequestBytes;
inline constexpr size_t kBlockBytes = kCompletionArea + kCompletionBytes;

struct Record {
  uint32_t kind = 0;
  uint32_t id = 0;
  uint32_t word = 0;        // control code or NT status
  uint32_t out_length = 0;  // requests: the output buffer's size
  uint32_t length = 0;      // payload bytes
};

inline uint32_t Load(uint32_t* p, std::memory_order order) { return std::atomic_ref<uint32_t>(*p).load(order); }
inline void Store(uint32_t* p, uint32_t v, std::memory_order order) { std::atomic_ref<uint32_t>(*p).store(v, order); }
// A pause for a loop that looks at a ring again.
inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How long a consumer looks again at a ring that ran dry before it sleeps.
inline constexpr auto kSpin = std::chrono::microseconds(50);

inline constexpr uint32_t RecordSize(uint32_t length) {
  return (static_cast<uint32_t>(kRecordHeader) + length + 7) & ~7u;
}

// One ring as one side sees it. `counters` and `area` lie in the shared block.
class Ring {
 public:
  Ring() = default;
  Ring(uint8_t* counters, uint8_t* area, uint32_t capacity)
      : c_(reinterpret_cast<Counters*>(counters)), area_(area), capacity_(capacity) {}
  bool valid() const { return c_ != nullptr; }
  bool broken() const { return broken_; }

  // Producer. Appends a record whose payload is a then b; false when the ring
  // lacks room now (nothing written).
  bool Put(const Record& r, const void* a, size_t a_length, const void* b = nullptr, size_t b_length = 0) {
    const size_t length = a_length + b_length;
    if (length > capacity_ / 4) return false;
    const uint32_t size = RecordSize(static_cast<uint32_t>(length));
    const uint32_t head = Load(&c_->head, std::memory_order_relaxed);
    const uint32_t used = head - Load(&c_->tail, std::memory_order_acquire);
    if (used > capacity_) return false;  // the consumer's counter is not to be believed
    uint32_t at = head & (capacity_ - 1);
    const uint32_t to_end = capacity_ - at;
    uint32_t skip = 0;
    if (to_end < size) skip = to_end;  // the record goes to the area's start
    if (capacity_ - used < skip + size) return false;
    if (skip != 0) {
      if (skip >= kRecordHeader) WriteHeader(area_ + at, Record{kRecordPad, 0, 0, 0, 0});
      at = 0;
    }
    uint8_t* p = area_ + at;
    Record h = r;
    h.length = static_cast<uint32_t>(length);
    WriteHeader(p, h);
    if (a_length != 0) std::memcpy(p + kRecordHeader, a, a_length);
    if (b_length != 0) std::memcpy(p + kRecordHeader + a_length, b, b_length);
    Store(&c_->head, head + skip + size, std::memory_order_seq_cst);
    return true;
  }
  // Producer, after Put: true once when the consumer had gone to sleep (the
  // caller then kicks it). Put's store of head and this load are both
  // sequentially consistent, as are Sleep's store and load on the other
  // side: either the consumer sees the record or this sees it asleep.
  bool TakeSleeper() {
    if (Load(&c_->sleeping, std::memory_order_seq_cst) == 0) return false;
    return std::atomic_ref<uint32_t>(c_->sleeping).exchange(0, std::memory_order_seq_cst) != 0;
  }

  // Consumer. The next record (its payload valid until Pop); false when the
  // ring is empty or broken.
  bool Peek(Record* r, const uint8_t** payload) {
    if (broken_) return false;
    for (;;) {
      const uint32_t tail = Load(&c_->tail, std::memory_order_relaxed);
      const uint32_t used = Load(&c_->head, std::memory_order_acquire) - tail;
      if (used == 0) return false;
      if (used > capacity_ || (used & 7) != 0) return Break();
      const uint32_t at = tail & (capacity_ - 1);
      const uint32_t to_end = capacity_ - at;
      if (to_end < kRecordHeader) {  // too short for a header: skipped
        if (used < to_end) return Break();
        Store(&c_->tail, tail + to_end, std::memory_order_release);
        continue;
      }
      if (used < kRecordHeader) return Break();
      const uint8_t* p = area_ + at;
      Record h;
      h.kind = wire::LoadLe32(p);
      h.id = wire::LoadLe32(p + 4);
      h.word = wire::LoadLe32(p + 8);
      h.out_length = wire::LoadLe32(p + 12);
      h.length = wire::LoadLe32(p + 16);
      if (h.kind == kRecordPad) {
        if (used < to_end) return Break();
        Store(&c_->tail, tail + to_end, std::memory_order_release);
        continue;
      }
      if (h.length > capacity_ || RecordSize(h.length) > to_end || RecordSize(h.length) > used) return Break();
      *r = h;
      *payload = p + kRecordHeader;
      pending_ = RecordSize(h.length);
      return true;
    }
  }
  // Consumer: done with the record Peek gave.
  void Pop() {
    const uint32_t tail = Load(&c_->tail, std::memory_order_relaxed);
    Store(&c_->tail, tail + pending_, std::memory_order_release);
    pending_ = 0;
  }
  bool Empty() const {
    return Load(&c_->head, std::memory_order_acquire) == Load(&c_->tail, std::memory_order_relaxed);
  }
  // Consumer, before blocking on the socket: true when it may block (the
  // ring is still empty with `sleeping` set); false when records came.
  bool Sleep() {
    Store(&c_->sleeping, 1, std::memory_order_seq_cst);
    if (Load(&c_->head, std::memory_order_seq_cst) == Load(&c_->tail, std::memory_order_relaxed)) return true;
    Store(&c_->sleeping, 0, std::memory_order_relaxed);
    return false;
  }
  void Wake() { Store(&c_->sleeping, 0, std::memory_order_relaxed); }

 private:
  static void WriteHeader(uint8_t* p, const Record& h) {
    wire::StoreLe32(p, h.kind);
    wire::StoreLe32(p + 4, h.id);
    wire::StoreLe32(p + 8, h.word);
    wire::StoreLe32(p + 12, h.out_length);
    wire::StoreLe32(p + 16, h.length);
    wire::StoreLe32(p + 20, 0);
  }
  bool Break() {
    broken_ = true;
    return false;
  }

  Counters* c_ = nullptr;
  uint8_t* area_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t pending_ = 0;
  bool broken_ = false;
};

// The consumer's loop over its ring and its socket, the same on both sides:
// takes the ring's records while they come; looks again at the ring alone
// for kSpin when it runs dry, then takes what the socket holds, and sleeps
// on the socket (a kick or a message wakes it) when there is nothing there
// either. A handle without shared memory (`ring` not valid, which it may
// become while the loop runs) looks at the socket while it spins. drain() takes the ring's records (true when
// there were any); receive(wait) is one receive call on the socket, waiting
// or not (its result and errno as recvmmsg's); handle(got) serves what that
// call took, false to end. Returns when the ring breaks, the socket ends or
// handle says so.
template <class Drain, class Receive, class Handle>
void ReceiveLoop(Ring& ring, Drain&& drain, Receive&& receive, Handle&& handle) {
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    if (drain()) {
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    if (ring.broken()) return;
    const bool spinning = std::chrono::steady_clock::now() - idle_since < kSpin;
    if (spinning && ring.valid()) {
      Relax();
      continue;
    }
    int got = receive(false);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (spinning) continue;
      const bool ringed = ring.valid();
      if (ringed && !ring.Sleep()) continue;
      got = receive(true);
      if (ringed) ring.Wake();
    }
    if (got <= 0 || !handle(got)) return;
    idle_since = std::chrono::steady_clock::now();
  }
}

// Values by request id: an open-addressing table (ids are never 0, which
// marks a free entry) that allocates only when it grows. The program's
// requests under way are a few dozen at a time (the WRITEs and READs in
// flight); it doubles at half full.
template <class T>
class IdTable {
 public:
  IdTable() : entries_(64) {}
  size_t size() const { return count_; }
  void Insert(uint32_t id, const T& p) {
    if (id == 0) return;  // no id: 0 marks a free entry
    if (2 * (count_ + 1) > entries_.size()) Grow();
    size_t i = Home(id);
    while (entries_[i].id != 0 && entries_[i].id != id) i = Next(i);
    if (entries_[i].id == 0) ++count_;
    entries_[i] = {id, p};
  }
  // Removes `id`; false when it is not there.
  bool Take(uint32_t id, T* out) {
    size_t i = Home(id);
    for (;;) {
      if (entries_[i].id == 0) return false;
      if (entries_[i].id == id) break;
      i = Next(i);
    }
    if (out != nullptr) *out = entries_[i].p;
    // Backward-shift deletion: later entries of the probe run move up, so
    // lookups never need tombstones.
    size_t hole = i;
    for (size_t j = Next(i);; j = Next(j)) {
      if (entries_[j].id == 0) break;
      const size_t home = Home(entries_[j].id);
      // Entry j may fill the hole when its home is not cyclically in (hole, j].
      const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (stays) continue;
      entries_[hole] = entries_[j];
      hole = j;
    }
    entries_[hole] = {};
    --count_;
    return true;
  }
  template <class F>
  void ForEach(F&& f) const {
    for (const Entry& e : entries_) {
      if (e.id != 0) f(e.id, e.p);
    }
  }
  void Clear() {
    for (Entry& e : entries_) e = {};
    count_ = 0;
  }

 private:
  struct Entry {
    uint32_t id = 0;
    T p{};
  };
  size_t Home(uint32_t id) const { return (id * 2654435761u) & (entries_.size() - 1); }
  size_t Next(size_t i) const { return (i + 1) & (entries_.size() - 1); }
  void Grow() {
    std::vector<Entry> old(entries_.size() * 2);
    old.swap(entries_);
    count_ = 0;
    for (const Entry& e : old) {
      if (e.id != 0) Insert(e.id, e.p);
    }
  }
  std::vector<Entry> entries_;
  size_t count_ = 0;
};

}  // namespace zr::os::adapter_ring
