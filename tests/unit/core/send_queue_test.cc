// ISendThread: order and wholeness under several producers and partial
// writes, ending by Stop or by a failed Write, saturation of the signal,
// the byte high-water mark, and producers that reach a self-ending queue
// through a Slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/core/send_queue.h"
#include "engine/core/slot.h"
#include "zr/os/sync.h"
#include "zr/os/thread.h"

namespace zr {
namespace {

using WriteFn = std::function<int32_t(const uint8_t*, int32_t)>;

// What a test queue saw; outlives the queue.
struct Record {
  std::mutex m;
  std::vector<uint8_t> bytes;  // everything Write took, in order
  std::atomic<size_t> total{0};
  os::Event ended{true, false};
  os::Event destroyed{true, false};
  std::atomic<uint32_t> dtor_thread{0};
  std::atomic<uint32_t> ended_thread{0};
  std::atomic<int> writers{0};          // inside Write or TryWrite now
  std::atomic<bool> overlapped{false};  // both were inside at once
  std::atomic<int> direct_calls{0};     // TryWrite calls that took bytes
};

class TestQueue : public ISendThread {
 public:
  TestQueue(std::shared_ptr<Record> r, WriteFn fn, Slot<TestQueue>* slot = nullptr)
      : r_(std::move(r)), fn_(std::move(fn)), slot_(slot) {}
  // Direct writes on (idle after `quiet`), TryWrite taking what `fn` says
  // (0..length).
  void SetTryWrite(WriteFn fn, std::chrono::microseconds quiet = std::chrono::microseconds(0)) {
    try_fn_ = std::move(fn);
    set_direct(true, quiet);
  }
  ~TestQueue() override {
    r_->dtor_thread.store(os::CurrentThreadId());
    r_->destroyed.Set();
  }

 protected:
  int32_t Write(const uint8_t* data, int32_t length) override { return Take(fn_, data, length); }
  int32_t TryWrite(const uint8_t* data, int32_t length) override {
    const int32_t n = Take(try_fn_, data, length);
    if (n > 0) r_->direct_calls.fetch_add(1);
    return n;
  }
  int32_t Take(const WriteFn& fn, const uint8_t* data, int32_t length) {
    if (r_->writers.fetch_add(1) != 0) r_->overlapped = true;
    int32_t n = fn ? fn(data, length) : length;
    if (n > 0) {
      std::lock_guard<std::mutex> g(r_->m);
      r_->bytes.insert(r_->bytes.end(), data, data + n);
      r_->total.fetch_add(static_cast<size_t>(n));
    }
    r_->writers.fetch_sub(1);
    return n;
  }
  void OnQueueEnded() override {
    r_->ended_thread.store(os::CurrentThreadId());
    if (slot_) slot_->ClearIf(this);
    r_->ended.Set();
  }

 private:
  std::shared_ptr<Record> r_;
  WriteFn fn_;
  WriteFn try_fn_;
  Slot<TestQueue>* slot_;
};

bool WaitUntil(const std::function<bool()>& cond, int ms = 10000) {
  for (int i = 0; i < ms; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

std::vector<uint8_t> Bytes(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// Several producers push numbered records (every fifth by the taking form)
// while the consumer takes a random part of what it is offered each time;
// with `coalesce` set, records share chunks of that size (or go alone when
// larger). With `direct`, a producer writes its record itself whenever the
// queue is idle, through a TryWrite that takes a random part, often nothing.
void ProducersKeepOrderAndWholeness(size_t coalesce, bool direct = false) {
  auto rec = std::make_shared<Record>();
  std::mt19937 rng(12345);
  auto q = std::make_shared<TestQueue>(rec, [&rng](const uint8_t*, int32_t len) {
    return static_cast<int32_t>(std::uniform_int_distribution<int32_t>(1, len)(rng));
  });
  q->set_coalesce(coalesce);
  std::mutex try_m;
  std::mt19937 try_rng(777);
  if (direct) {
    q->SetTryWrite([&](const uint8_t*, int32_t len) {
      std::lock_guard<std::mutex> g(try_m);
      const int32_t n = std::uniform_int_distribution<int32_t>(-1, len)(try_rng);
      return n < 0 ? 0 : n;
    });
  }
  ASSERT_NE(CThread::Start(q), 0u);

  constexpr int kProducers = 4;
  constexpr int kRecords = 1500;
  std::atomic<size_t> expected{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::mt19937 prng(static_cast<uint32_t>(p) + 1);
      for (uint32_t seq = 0; seq < kRecords; ++seq) {
        // [producer][seq x4][len x2][payload: (seq + i) & 0xFF]
        const uint16_t len = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 300)(prng));
        std::vector<uint8_t> r(7 + len);
        r[0] = static_cast<uint8_t>(p);
        std::memcpy(&r[1], &seq, 4);
        std::memcpy(&r[5], &len, 2);
        for (uint16_t i = 0; i < len; ++i) r[7 + i] = static_cast<uint8_t>(seq + i);
        if (direct && seq % 7 == 0) std::this_thread::yield();
        if (direct && q->BeginDirect()) {
          q->EndDirect(r.data(), r.size());
        } else if (seq % 5 == 4) {
          PacketBuffer b = PacketBuffer::Allocate(static_cast<int32_t>(r.size()));
          ASSERT_NE(b.data, nullptr);
          std::memcpy(b.data, r.data(), r.size());
          ASSERT_TRUE(q->Push(b, true));
        } else {
          ASSERT_TRUE(q->Push(r.data(), r.size()));
        }
        expected.fetch_add(r.size());
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(WaitUntil([&] { return rec->total.load() == expected.load(); }));
  EXPECT_EQ(q->queued_bytes(), 0u);
  q->Stop();
  ASSERT_TRUE(rec->ended.Wait(5000));

  std::lock_guard<std::mutex> g(rec->m);
  const std::vector<uint8_t>& s = rec->bytes;
  uint32_t next[kProducers] = {};
  size_t pos = 0;
  int records = 0;
  while (pos < s.size()) {
    ASSERT_LE(pos + 7, s.size());
    const int p = s[pos];
    ASSERT_LT(p, kProducers);
    uint32_t seq;
    uint16_t len;
    std::memcpy(&seq, &s[pos + 1], 4);
    std::memcpy(&len, &s[pos + 5], 2);
    ASSERT_EQ(seq, next[p]) << "record out of order or torn at byte " << pos;
    ++next[p];
    ASSERT_LE(pos + 7 + len, s.size());
    for (uint16_t i = 0; i < len; ++i) ASSERT_EQ(s[pos + 7 + i], static_cast<uint8_t>(seq + i));
    pos += 7u + len;
    ++records;
  }
  EXPECT_EQ(records, kProducers * kRecords);
  EXPECT_FALSE(rec->overlapped.load()) << "a direct write ran beside the queue's thread";
  if (direct) {
    EXPECT_GT(rec->direct_calls.load(), 0);
  }
}

TEST(ISendThread, SeveralProducersPartialWritesKeepOrderAndWholeness) {
  // Entries one by one; chunks that hold several records; chunks smaller
  // than many records.
  for (size_t coalesce : {size_t{0}, size_t{1000}, size_t{200}}) {
    SCOPED_TRACE(coalesce);
    ProducersKeepOrderAndWholeness(coalesce);
  }
}

TEST(ISendThread, DirectWritesKeepOrderAndWholenessWithTheQueuesThread) {
  for (size_t coalesce : {size_t{0}, size_t{1000}}) {
    SCOPED_TRACE(coalesce);
    ProducersKeepOrderAndWholeness(coalesce, true);
  }
}

TEST(ISendThread, DirectClaimOnlyOnAnIdleQueue) {
  auto rec = std::make_shared<Record>();
  os::Event release{true, false};
  auto q = std::make_shared<TestQueue>(rec, [&](const uint8_t*, int32_t len) {
    release.Wait(5000);  // the queue's thread holds its entry until told
    return len;
  });
  q->SetTryWrite(nullptr);  // takes everything, idle at once
  // Off by default; a queue idle only after a long quiet spell is not idle
  // right after an entry.
  auto plain = std::make_shared<TestQueue>(std::make_shared<Record>(), nullptr);
  EXPECT_FALSE(plain->BeginDirect());
  auto slow = std::make_shared<TestQueue>(std::make_shared<Record>(), nullptr);
  slow->SetTryWrite(nullptr, std::chrono::hours(24 * 365 * 100));  // longer than the clock has run
  ASSERT_TRUE(slow->BeginDirect());  // nothing came before
  slow->CancelDirect();
  EXPECT_FALSE(slow->BeginDirect());
  ASSERT_NE(CThread::Start(q), 0u);
  // Idle: claimed; a second claim waits for the first to end.
  ASSERT_TRUE(q->BeginDirect());
  EXPECT_FALSE(q->BeginDirect());
  q->EndDirect(reinterpret_cast<const uint8_t*>("one"), 3);
  // An entry in the queue thread's hand: no claim.
  ASSERT_TRUE(q->Push("two", 3));
  ASSERT_TRUE(WaitUntil([&] { return rec->writers.load() == 1; }));
  EXPECT_FALSE(q->BeginDirect());
  release.Set();
  ASSERT_TRUE(WaitUntil([&] { return rec->total.load() == 6 && rec->writers.load() == 0; }));
  // Entries pushed under a claim wait behind the claimed one.
  ASSERT_TRUE(WaitUntil([&] {
    if (q->BeginDirect()) return true;
    std::this_thread::yield();  // the queue's thread may still be leaving its entry
    return false;
  }));
  ASSERT_TRUE(q->Push("four", 4));
  q->EndDirect(reinterpret_cast<const uint8_t*>("three"), 5);
  ASSERT_TRUE(WaitUntil([&] { return rec->total.load() == 15; }));
  q->Stop();
  ASSERT_TRUE(rec->ended.Wait(5000));
  // No claim on an ended queue.
  EXPECT_FALSE(q->BeginDirect());
  std::lock_guard<std::mutex> g(rec->m);
  EXPECT_EQ(rec->bytes, Bytes("onetwothreefour"));
  EXPECT_EQ(rec->direct_calls.load(), 2);
}

TEST(ISendThread, CoalescingJoinsQueuedEntriesInOrderUpToTheLimit) {
  auto rec = std::make_shared<Record>();
  std::vector<int32_t> calls;  // the length offered to each Write
  auto q = std::make_shared<TestQueue>(rec, [&calls](const uint8_t*, int32_t len) {
    calls.push_back(len);
    return len;
  });
  q->set_coalesce(1000);
  std::vector<uint8_t> expected;
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> e(i == 5 ? 1500 : 400, static_cast<uint8_t>(i));
    ASSERT_TRUE(q->Push(e.data(), e.size()));
    expected.insert(expected.end(), e.begin(), e.end());
  }
  ASSERT_NE(CThread::Start(q), 0u);
  ASSERT_TRUE(WaitUntil([&] { return rec->total.load() == expected.size(); }));
  q->Stop();
  ASSERT_TRUE(rec->ended.Wait(5000));
  // Two entries fit 1,000 bytes, a third does not; a larger entry goes alone.
  EXPECT_EQ(calls, (std::vector<int32_t>{800, 800, 400, 1500}));
  std::lock_guard<std::mutex> g(rec->m);
  EXPECT_EQ(rec->bytes, expected);
  EXPECT_EQ(q->queued_bytes(), 0u);
}

// What a direct write leaves (all of the entry when TryWrite takes nothing,
// else its tail) is a chunk like the others: entries pushed after it fill its
// room, so it does not go out alone ahead of a chunk too full to join it.
TEST(ISendThread, RestOfADirectWriteIsAChunkLaterEntriesJoin) {
  struct Case {
    int32_t taken;                // what TryWrite takes of the 100-byte entry
    std::vector<int32_t> writes;  // then the lengths offered to Write
  };
  for (const Case& c : {Case{0, {850, 250}}, Case{40, {810, 250}}}) {
    SCOPED_TRACE(c.taken);
    auto rec = std::make_shared<Record>();
    std::vector<int32_t> calls;
    auto q = std::make_shared<TestQueue>(rec, [&calls](const uint8_t*, int32_t len) {
      calls.push_back(len);
      return len;
    });
    q->set_coalesce(1000);
    const int32_t taken = c.taken;
    q->SetTryWrite([taken](const uint8_t*, int32_t len) { return std::min(taken, len); });
    std::vector<uint8_t> expected(100, 0xd0);
    ASSERT_TRUE(q->BeginDirect());
    q->EndDirect(expected.data(), expected.size());
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> e(250, static_cast<uint8_t>(i));
      ASSERT_TRUE(q->Push(e.data(), e.size()));
      expected.insert(expected.end(), e.begin(), e.end());
    }
    EXPECT_EQ(q->queued_count(), 2u);
    ASSERT_NE(CThread::Start(q), 0u);
    ASSERT_TRUE(WaitUntil([&] { return rec->total.load() == expected.size(); }));
    q->Stop();
    ASSERT_TRUE(rec->ended.Wait(5000));
    EXPECT_EQ(calls, c.writes);
    std::lock_guard<std::mutex> g(rec->m);
    EXPECT_EQ(rec->bytes, expected);
  }
}

TEST(ISendThread, FailedWriteEndsQueueFreesEntryInHandAndRefusesPushes) {
  auto rec = std::make_shared<Record>();
  // Takes one byte of "bad" and then fails.
  auto q = std::make_shared<TestQueue>(rec, [](const uint8_t* d, int32_t len) {
    if (d[0] == 'b') return 1;
    if (d[0] == 'a' && len == 2) return 0;  // the rest of "bad"
    return len;
  });
  for (const char* s : {"first", "bad", "later", "never"}) ASSERT_TRUE(q->Push(s, std::strlen(s)));
  EXPECT_EQ(q->queued_count(), 4u);
  ASSERT_NE(CThread::Start(q), 0u);
  ASSERT_TRUE(rec->ended.Wait(5000));
  EXPECT_TRUE(q->ended());
  {
    std::lock_guard<std::mutex> g(rec->m);
    EXPECT_EQ(rec->bytes, Bytes("firstb"));
  }
  // The entries behind the failure were never written and are gone.
  EXPECT_EQ(q->queued_count(), 0u);
  EXPECT_EQ(q->queued_bytes(), 0u);

  // Refused pushes: nothing appended, the caller's block stays the caller's.
  EXPECT_FALSE(q->Push("x", 1));
  PacketBuffer mine = PacketBuffer::Allocate(16);
  ASSERT_NE(mine.data, nullptr);
  uint8_t* block = mine.data;
  EXPECT_FALSE(q->Push(mine, true));
  EXPECT_EQ(mine.data, block);
  EXPECT_TRUE(mine.owned);
  mine.Release();  // a double free or a leak here is ASan's to report
  EXPECT_EQ(mine.data, nullptr);
  EXPECT_EQ(q->queued_count(), 0u);
}

TEST(ISendThread, StopWithEntriesPendingWritesOnlyTheEntryInHand) {
  // Separate entries, and entries that share a chunk behind the one in hand.
  for (size_t coalesce : {size_t{0}, size_t{1000}}) {
    SCOPED_TRACE(coalesce);
    auto rec = std::make_shared<Record>();
    os::Event in_write(true, false);
    os::Event gate(true, false);
    auto q = std::make_shared<TestQueue>(rec, [&](const uint8_t*, int32_t len) {
      in_write.Set();
      gate.Wait();
      return len;
    });
    q->set_coalesce(coalesce);
    ASSERT_NE(CThread::Start(q), 0u);
    ASSERT_TRUE(q->Push("one", 3));
    ASSERT_TRUE(in_write.Wait(5000));
    ASSERT_TRUE(q->Push("two", 3));
    ASSERT_TRUE(q->Push("six", 3));
    EXPECT_EQ(q->queued_bytes(), 9u);  // the entry in hand counts until written
    q->Stop();
    EXPECT_TRUE(q->ended());
    EXPECT_FALSE(q->Push("late", 4));
    gate.Set();
    ASSERT_TRUE(rec->ended.Wait(5000));
    std::lock_guard<std::mutex> g(rec->m);
    EXPECT_EQ(rec->bytes, Bytes("one"));
    EXPECT_EQ(q->queued_count(), 0u);
    EXPECT_EQ(q->queued_bytes(), 0u);
  }
}

TEST(ISendThread, StopBeforeStartWritesNothing) {
  auto rec = std::make_shared<Record>();
  auto q = std::make_shared<TestQueue>(rec, nullptr);
  ASSERT_TRUE(q->Push("a", 1));
  q->Stop();
  ASSERT_NE(CThread::Start(q), 0u);
  ASSERT_TRUE(rec->ended.Wait(5000));
  EXPECT_EQ(rec->total.load(), 0u);
}

TEST(ISendThread, SaturatedSignalStrandsNoEntry) {
  auto rec = std::make_shared<Record>();
  auto q = std::make_shared<TestQueue>(rec, nullptr);
  // Far more entries than the semaphore counts, all before the consumer runs.
  constexpr uint32_t kEntries = ISendThread::kMaxSignalCount + 5000;
  for (uint32_t i = 0; i < kEntries; ++i) ASSERT_TRUE(q->Push(&i, sizeof(i)));
  ASSERT_NE(CThread::Start(q), 0u);
  ASSERT_TRUE(WaitUntil([&] { return rec->total.load() == kEntries * sizeof(uint32_t); }));
  // More after the consumer drained the burst (it may be idle or still
  // working off the counts left over): still all delivered, in order.
  for (uint32_t i = kEntries; i < kEntries + 100; ++i) ASSERT_TRUE(q->Push(&i, sizeof(i)));
  ASSERT_TRUE(WaitUntil([&] { return rec->total.load() == (kEntries + 100) * sizeof(uint32_t); }));
  q->Stop();
  ASSERT_TRUE(rec->ended.Wait(5000));
  std::lock_guard<std::mutex> g(rec->m);
  for (uint32_t i = 0; i < kEntries + 100; ++i) {
    uint32_t v;
    std::memcpy(&v, &rec->bytes[i * sizeof(v)], sizeof(v));
    ASSERT_EQ(v, i);
  }
}

TEST(ISendThread, HighWaterMarkFollowsQueuedBytes) {
  auto rec = std::make_shared<Record>();
  os::Event gate(true, false);
  auto q = std::make_shared<TestQueue>(rec, [&](const uint8_t*, int32_t len) {
    gate.Wait();
    return len;
  });
  EXPECT_EQ(q->high_water(), ISendThread::kDefaultHighWaterBytes);
  q->set_high_water(1000);
  ASSERT_NE(CThread::Start(q), 0u);
  std::vector<uint8_t> block(600, 7);
  ASSERT_TRUE(q->Push(block.data(), block.size()));
  EXPECT_FALSE(q->IsAboveHighWater());
  ASSERT_TRUE(q->Push(block.data(), block.size()));
  EXPECT_EQ(q->queued_bytes(), 1200u);
  EXPECT_TRUE(q->IsAboveHighWater());
  q->set_high_water(0);  // no limit
  EXPECT_FALSE(q->IsAboveHighWater());
  q->set_high_water(1000);
  gate.Set();
  ASSERT_TRUE(WaitUntil([&] { return rec->total.load() == 1200; }));
  EXPECT_EQ(q->queued_bytes(), 0u);
  EXPECT_FALSE(q->IsAboveHighWater());
  q->Stop();
  ASSERT_TRUE(rec->ended.Wait(5000));
}

TEST(ISendThread, TakingFormPassesTheBlock) {
  auto rec = std::make_shared<Record>();
  auto q = std::make_shared<TestQueue>(rec, nullptr);
  PacketBuffer b = PacketBuffer::Allocate(4);
  std::memcpy(b.data, "take", 4);
  ASSERT_TRUE(q->Push(b, true));
  EXPECT_EQ(b.data, nullptr);  // the queue has it now
  PacketBuffer view;
  const char copy[] = "copy";
  view.data = reinterpret_cast<uint8_t*>(const_cast<char*>(copy));
  view.length = 4;
  ASSERT_TRUE(q->Push(view, false));
  EXPECT_EQ(view.length, 4);  // copied; the caller keeps its buffer
  ASSERT_NE(CThread::Start(q), 0u);
  ASSERT_TRUE(WaitUntil([&] { return rec->total.load() == 8; }));
  q->Stop();
  ASSERT_TRUE(rec->ended.Wait(5000));
  std::lock_guard<std::mutex> g(rec->m);
  EXPECT_EQ(rec->bytes, Bytes("takecopy"));
}

TEST(ISendThread, SelfEndingQueueIsDestroyedOnItsThreadAfterLeavingItsSlot) {
  Slot<TestQueue> slot;
  auto rec = std::make_shared<Record>();
  os::Event gate(true, false);
  os::Event in_write(true, false);
  uint32_t id = 0;
  {
    auto q = std::make_shared<TestQueue>(
        rec,
        [&](const uint8_t*, int32_t len) {
          in_write.Set();
          gate.Wait();
          return len;
        },
        &slot);
    slot.Set(q);
    id = CThread::Start(std::move(q));
    ASSERT_NE(id, 0u);
  }
  {
    auto q = slot.Get();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->Push("x", 1));
  }
  ASSERT_TRUE(in_write.Wait(5000));
  if (auto q = slot.Get()) q->Stop();
  gate.Set();
  ASSERT_TRUE(rec->destroyed.Wait(5000));
  EXPECT_FALSE(slot);
  EXPECT_EQ(rec->dtor_thread.load(), id);
  EXPECT_EQ(rec->ended_thread.load(), id);
}

TEST(ISendThread, ProducersRacingAQueueThatEndsByItself) {
  // The destination fails after a while; producers keep finding the queue
  // through the slot. None may touch it once it is gone (ASan), and no
  // access may race (TSan).
  for (int round = 0; round < 20; ++round) {
    Slot<TestQueue> slot;
    auto rec = std::make_shared<Record>();
    std::atomic<int> writes{0};
    auto q = std::make_shared<TestQueue>(
        rec, [&](const uint8_t*, int32_t len) { return writes.fetch_add(1) < 50 + round * 10 ? len : 0; }, &slot);
    slot.Set(q);
    ASSERT_NE(CThread::Start(std::move(q)), 0u);
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&] {
        uint8_t buf[64] = {};
        for (int i = 0; i < 2000; ++i) {
          if (auto cur = slot.Get()) {
            if (!cur->Push(buf, sizeof(buf))) refused.fetch_add(1);
          }
        }
      });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(rec->ended.Wait(5000));
    ASSERT_TRUE(rec->destroyed.Wait(5000));
    EXPECT_FALSE(slot);
  }
}

}  // namespace
}  // namespace zr
