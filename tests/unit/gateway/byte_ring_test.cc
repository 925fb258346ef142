// The TCP relay's ByteRing: the rules the relay thread relies on when it
// makes socket calls with the table lock dropped (a pinned head span stays
// readable across growth and Clear; a tail span stays where Commit expects it
// across Consume), plus wrap-around reads.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "engine/gateway/byte_ring.h"

namespace zr::gw {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(ByteRingTest, PinnedHeadSpanSurvivesGrowthAndClear) {
  for (const bool clear : {false, true}) {
    ByteRing ring(1 << 20);
    const auto first = Bytes(16384, 1);
    ASSERT_EQ(ring.Append(first.data(), first.size()), first.size());
    size_t n = 0;
    ring.Pin();
    const uint8_t* span = ring.HeadSpan(&n);
    ASSERT_EQ(n, first.size());
    const auto more = Bytes(100000, 7);  // forces two doublings while pinned
    ASSERT_EQ(ring.Append(more.data(), more.size()), more.size());
    if (clear) ring.Clear();
    // The old storage is still there with the bytes it held (ASan would
    // report a use after free otherwise).
    EXPECT_EQ(std::memcmp(span, first.data(), n), 0) << "clear=" << clear;
    ring.Unpin();
    if (!clear) {
      ring.Consume(n);
      std::vector<uint8_t> out(more.size());
      ring.Peek(0, out.data(), out.size());
      EXPECT_EQ(out, more);
    } else {
      EXPECT_TRUE(ring.empty());
    }
  }
}

TEST(ByteRingTest, TailSpanCommitAcrossConsumeAndWrap) {
  ByteRing ring(16384);  // one fixed block: spans wrap
  std::vector<uint8_t> expect;
  uint8_t next = 0;
  for (int round = 0; round < 50; ++round) {
    size_t room = 0;
    uint8_t* tail = ring.TailSpan(5000, &room);
    ASSERT_NE(tail, nullptr);
    ASSERT_LE(room, 5000u + 16384u);
    const size_t k = std::min<size_t>(room, 3001);
    for (size_t i = 0; i < k; ++i) tail[i] = static_cast<uint8_t>(next + i);
    // The other thread consumes from the head before the commit.
    const size_t eat = std::min<size_t>(ring.size(), 2500);
    ring.Consume(eat);
    expect.erase(expect.begin(), expect.begin() + static_cast<long>(eat));
    ring.Commit(k);
    for (size_t i = 0; i < k; ++i) expect.push_back(static_cast<uint8_t>(next + i));
    next = static_cast<uint8_t>(next + k);
    ASSERT_EQ(ring.size(), expect.size());
    std::vector<uint8_t> out(ring.size());
    ring.Peek(0, out.data(), out.size());
    ASSERT_EQ(out, expect) << "round " << round;
    // The spans from any offset run to the end of the data or the storage.
    for (size_t offset = 0; offset < ring.size(); offset += 1237) {
      std::vector<uint8_t> spans;
      while (offset + spans.size() < ring.size()) {
        size_t n = 0;
        const uint8_t* span = ring.SpanAt(offset + spans.size(), &n);
        ASSERT_GT(n, 0u);
        spans.insert(spans.end(), span, span + n);
      }
      ASSERT_EQ(spans, std::vector<uint8_t>(expect.begin() + static_cast<long>(offset), expect.end())) << offset;
    }
  }
  size_t room = 0;
  while (ring.free_space() > 0) {
    ring.TailSpan(ring.free_space(), &room);
    ring.Commit(room);
  }
  EXPECT_EQ(ring.TailSpan(100, &room), nullptr);
  EXPECT_EQ(room, 0u);
}

}  // namespace
}  // namespace zr::gw
