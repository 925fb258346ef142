// The wire fields: byte order of each width, and the bounds of Reader and
// Writer (a field that does not fit fails the stream and reads 0 or writes
// nothing, and every later call fails too).
#include "zr/wire.h"

#include <gtest/gtest.h>

#include <array>

namespace zr::wire {
namespace {

TEST(Wire, FieldsInBothByteOrders) {
  const uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(LoadBe16(b), 0x0102u);
  EXPECT_EQ(LoadBe24(b), 0x010203u);
  EXPECT_EQ(LoadBe32(b), 0x01020304u);
  EXPECT_EQ(LoadLe16(b), 0x0201u);
  EXPECT_EQ(LoadLe32(b), 0x04030201u);
  EXPECT_EQ(LoadLe64(b), 0x0807060504030201ull);
  uint32_t net;
  std::memcpy(&net, b, 4);
  EXPECT_EQ(LoadNet32(b), net);  // as the bytes lie

  uint8_t out[8] = {};
  StoreBe32(out, 0x01020304u);
  StoreLe32(out + 4, 0x08070605u);
  EXPECT_EQ(0, std::memcmp(out, b, 8));
  StoreBe16(out, 0xA1B2);
  StoreLe16(out + 2, 0xA1B2);
  StoreBe24(out + 4, 0x00C1D2E3u);
  const uint8_t want[] = {0xA1, 0xB2, 0xB2, 0xA1, 0xC1, 0xD2, 0xE3, 0x08};
  EXPECT_EQ(0, std::memcmp(out, want, 8));
  StoreLe64(out, 0x0807060504030201ull);
  EXPECT_EQ(0, std::memcmp(out, b, 8));
}

TEST(Wire, ReaderStopsAtTheEnd) {
  const uint8_t b[7] = {1, 0, 0, 0, 2, 0, 3};
  struct Case {
    size_t size;
    bool ok;
    uint32_t first, second;
    uint8_t third;
  };
  const Case cases[] = {
      {7, true, 1, 2, 3},   // all fields in
      {6, false, 1, 2, 0},  // the last byte missing
      {5, false, 1, 0, 0},  // the second field cut
      {0, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Reader r(b, c.size);
    const uint32_t first = r.Le32();
    const uint16_t second = r.Le16();
    const uint8_t third = r.U8();
    EXPECT_EQ(r.ok(), c.ok) << c.size;
    EXPECT_EQ(first, c.first) << c.size;
    EXPECT_EQ(second, c.second) << c.size;
    EXPECT_EQ(third, c.third) << c.size;
  }
  Reader r(b, sizeof b);
  EXPECT_FALSE(r.Skip(8));
  EXPECT_EQ(r.U8(), 0);  // failed for good, even though 7 bytes were there
  EXPECT_EQ(r.remaining(), 0u);
  Reader none(nullptr, 100);
  EXPECT_EQ(none.remaining(), 0u);
}

TEST(Wire, WriterNeverPassesItsCapacity) {
  std::array<uint8_t, 8> buf;
  buf.fill(0xEE);
  Writer w(buf.data(), 6);
  EXPECT_TRUE(w.Be32(0x01020304u));
  EXPECT_FALSE(w.Le32(5));  // needs 4, 2 left
  EXPECT_FALSE(w.U8(9));    // the stream stays failed
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.size(), 4u);
  const uint8_t want[] = {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(buf.data(), want, 8));

  Writer full(buf.data(), 8);
  EXPECT_TRUE(full.Le16(0x0201) && full.Zeros(2) && full.Net32(0x0A0B0C0Du));
  EXPECT_TRUE(full.ok());
  EXPECT_EQ(full.size(), 8u);
  EXPECT_EQ(LoadNet32(buf.data() + 4), 0x0A0B0C0Du);
}

}  // namespace
}  // namespace zr::wire
