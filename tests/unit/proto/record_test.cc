// Record headers in both direction layouts and data-record encipherment.
#include "engine/proto/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "zr/wire.h"

namespace zr {
namespace {

// Pins down the 32-byte record header and the data records built on it. The header tests write a
// RecordHeader for one direction, check bytes at fixed offsets and parse them back; the filler
// tests check that bytes holding no field change between headers. The data tests pair a sending
// and a receiving GcmContext made from one key and nonce. Their counters must move in step, so
// records are opened in the order they were written, and a refused packet must leave the sender's
// counter alone.
uint32_t Le32(const uint8_t* p) { return wire::LoadLe32(p); }

TEST(RecordHeader, FieldsSitWhereEachDirectionPutsThem) {
  RecordHeader h;
  h.type = 303;
  h.length = 1000;
  h.arg1 = 0x11223344;
  h.arg2 = 0x55667788;
  h.sequence = 9;  // only type 64 carries it

  uint8_t c[32];
  WriteRecordHeader(RecordDirection::kClientToServer, h, c);
  EXPECT_EQ(c[0], 0x17);
  EXPECT_EQ(c[1], 0x03);
  EXPECT_EQ(c[2], 0x01);
  // The big-endian length counts what follows the first five bytes: 27 more header bytes plus the
  // payload. Here that is 1027, or 0x0403, so c[3] is 4 and c[4] is 3. The fields from byte 8 on
  // are little-endian.
  EXPECT_EQ(c[3] << 8 | c[4], 1000 + 27);
  EXPECT_EQ(Le32(c + 8), 303u);
  EXPECT_EQ(Le32(c + 16), 1000u);
  EXPECT_EQ(Le32(c + 20), 0x11223344u);
  EXPECT_EQ(Le32(c + 24), 0x55667788u);

  uint8_t s[32];
  WriteRecordHeader(RecordDirection::kServerToClient, h, s);
  EXPECT_EQ(s[0], 0x17);
  EXPECT_EQ(s[3] << 8 | s[4], 1000 + 27);
  EXPECT_EQ(Le32(s + 8), 303u);
  // Length and both arguments sit four bytes later than in the client layout, so parsing with the
  // wrong direction would mix up the fields.
  EXPECT_EQ(Le32(s + 20), 1000u);
  EXPECT_EQ(Le32(s + 24), 0x11223344u);
  EXPECT_EQ(Le32(s + 28), 0x55667788u);

  // Sequence is left out of the comparison because type 303 does not carry it.
  for (RecordDirection d : {RecordDirection::kClientToServer, RecordDirection::kServerToClient}) {
    uint8_t b[32];
    WriteRecordHeader(d, h, b);
    const RecordHeader back = ParseRecordHeader(d, b);
    EXPECT_EQ(back.type, h.type);
    EXPECT_EQ(back.length, h.length);
    EXPECT_EQ(back.arg1, h.arg1);
    EXPECT_EQ(back.arg2, h.arg2);
  }
}

TEST(RecordHeader, SequenceOnlyInClientDataAndZeroWordInServerEnd) {
  RecordHeader data;
  data.type = 64;
  data.sequence = 0xA1B2C3D4;
  uint8_t b[32];
  WriteRecordHeader(RecordDirection::kClientToServer, data, b);
  EXPECT_EQ(Le32(b + 12), 0xA1B2C3D4u);

  RecordHeader end;
  end.type = 17;
  end.arg1 = 2;
  WriteRecordHeader(RecordDirection::kServerToClient, end, b);
  // For type 17 the word at 16 is a fixed zero, whereas the type 23 headers below have filler
  // there.
  EXPECT_EQ(Le32(b + 16), 0u);
  EXPECT_EQ(Le32(b + 20), 0u);
  EXPECT_EQ(Le32(b + 24), 2u);
}

TEST(RecordHeader, BytesWithoutAFieldAreFreshRandomBytes) {
  // Bytes 5..7 in both directions, 12..15 and 28..31 client to server, 12..19
  // server to client: over 8 headers each group of bytes must not repeat.
  RecordHeader h;
  h.type = 23;
  // True as soon as one of the seven later headers differs from the first in the group taken as a
  // whole. Single bytes may match by chance without failing the test.
  auto differs = [&](RecordDirection d, std::vector<int> bytes) {
    std::vector<std::vector<uint8_t>> seen;
    for (int i = 0; i < 8; ++i) {
      uint8_t b[32];
      WriteRecordHeader(d, h, b);
      std::vector<uint8_t> v;
      for (int k : bytes) v.push_back(b[k]);
      seen.push_back(v);
    }
    for (size_t i = 1; i < seen.size(); ++i) {
      if (seen[i] != seen[0]) return true;
    }
    return false;
  };
  EXPECT_TRUE(differs(RecordDirection::kClientToServer, {5, 6, 7}));
  EXPECT_TRUE(differs(RecordDirection::kClientToServer, {12, 13, 14, 15}));
  EXPECT_TRUE(differs(RecordDirection::kClientToServer, {28, 29, 30, 31}));
  EXPECT_TRUE(differs(RecordDirection::kServerToClient, {5, 6, 7}));
  EXPECT_TRUE(differs(RecordDirection::kServerToClient, {12, 13, 14, 15, 16, 17, 18, 19}));
}

// The filler of a long run of headers (past several pools and a new key)
// never falls into a cycle, and another thread's headers get filler of
// their own.
TEST(RecordHeader, FillerDoesNotRepeatOverALongRunOrAcrossThreads) {
  RecordHeader h;
  h.type = 23;
  auto fillers = [&](int count) {
    std::vector<uint64_t> out;
    for (int i = 0; i < count; ++i) {
      uint8_t b[32];
      WriteRecordHeader(RecordDirection::kServerToClient, h, b);
      uint64_t v;
      // Copied rather than cast, since b + 12 need not be aligned for a uint64_t.
      std::memcpy(&v, b + 12, 8);  // bytes 12..19: no field
      out.push_back(v);
    }
    return out;
  };
  // With 41000 random 64-bit values in all, the odds of a chance repeat are about 5 in 10^11, so a
  // duplicate means the generator cycled.
  std::vector<uint64_t> here = fillers(40000);
  std::vector<uint64_t> there;
  std::thread other([&] { there = fillers(1000); });
  // The join makes it safe to read the other thread's vector without a lock.
  other.join();
  std::set<uint64_t> distinct(here.begin(), here.end());
  EXPECT_EQ(distinct.size(), here.size());
  distinct.insert(there.begin(), there.end());
  // The sizes add up only if no value repeats within the second thread's run and none is shared
  // with the first.
  EXPECT_EQ(distinct.size(), here.size() + there.size());
}

TEST(RecordHeader, ControlRecordCarriesZeroPayload) {
  const std::vector<uint8_t> r =
      MakeControlRecord(RecordDirection::kServerToClient, TunnelRecordType::kSpeedEnd, 128, 777, 1024);
  ASSERT_EQ(r.size(), 32u + 1024u);
  const RecordHeader h = ParseRecordHeader(RecordDirection::kServerToClient, r.data());
  EXPECT_EQ(h.type, 33u);
  // The parsed length is the payload alone, without the 27 that the outer length adds.
  EXPECT_EQ(h.length, 1024);
  EXPECT_EQ(h.arg1, 128u);
  EXPECT_EQ(h.arg2, 777u);
  for (size_t i = 32; i < r.size(); ++i) ASSERT_EQ(r[i], 0) << i;
}

class DataRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 32; ++i) key_[i] = static_cast<uint8_t>(i * 7 + 1);
    for (int i = 0; i < 8; ++i) nonce_[i] = static_cast<uint8_t>(0xF0 + i);
    // Same key and nonce on both sides, so what send_ enciphers recv_ can decipher as long as
    // their counters agree.
    ASSERT_TRUE(send_.Init(key_, nonce_));
    ASSERT_TRUE(recv_.Init(key_, nonce_));
  }
  uint8_t key_[32];
  uint8_t nonce_[8];
  GcmContext send_, recv_;
};

TEST_F(DataRecord, EncipheredRoundTripAdvancesBothCounters) {
  std::vector<uint8_t> out(32 + kMaxDataPayload);
  // Zero and kMaxDataPayload are the two ends of the accepted range; even an empty packet produces
  // a header and uses up one counter value.
  for (size_t len : {size_t{0}, size_t{1}, size_t{20}, size_t{1500}, kMaxDataPayload}) {
    std::vector<uint8_t> packet(len);
    for (size_t i = 0; i < len; ++i) packet[i] = static_cast<uint8_t>(i * 13 + len);
    const uint32_t before = send_.counter();
    const size_t n =
        WriteDataRecord(RecordDirection::kClientToServer, &send_, 5, packet.data(), len, out.data(), out.size());
    ASSERT_EQ(n, 32 + len);
    EXPECT_EQ(send_.counter(), before + 1);
    const RecordHeader h = ParseRecordHeader(RecordDirection::kClientToServer, out.data());
    EXPECT_EQ(h.type, 64u);
    EXPECT_EQ(h.length, static_cast<int32_t>(len));
    EXPECT_EQ(h.sequence, 5u);
    // Short payloads are skipped: a single byte enciphers to itself once in 256 keystreams, and
    // comparing zero bytes always reports equality.
    if (len >= 16) {
      EXPECT_NE(std::memcmp(out.data() + 32, packet.data(), len), 0);
    }
    const uint8_t* clear = OpenDataPayload(&recv_, out.data() + 32, len);
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(clear, clear + len), packet);
    EXPECT_EQ(recv_.counter(), send_.counter());
  }
}

// A packet that already lies in the record's room (where the payload goes,
// under the header, or partly over the payload) is enciphered as one apart.
TEST_F(DataRecord, PacketInsideTheRecordRoomGivesTheSamePayload) {
  constexpr size_t kLen = 1460;
  std::vector<uint8_t> packet(kLen);
  for (size_t i = 0; i < kLen; ++i) packet[i] = static_cast<uint8_t>(i * 31 + 7);
  // The offsets cover each kind of overlap. At 16, for example, payload byte 0 lands at offset 32,
  // which still holds packet byte 16, so a plain forward copy would destroy input not yet read. At
  // 0 the header itself covers the first 32 packet bytes.
  for (const size_t at : {size_t{32}, size_t{0}, size_t{16}, size_t{33}, size_t{100}}) {
    GcmContext reference;
    ASSERT_TRUE(reference.Init(key_, nonce_));
    std::vector<uint8_t> apart(32 + kLen);
    ASSERT_EQ(WriteDataRecord(RecordDirection::kServerToClient, &reference, 0, packet.data(), kLen, apart.data(),
                              apart.size()),
              32 + kLen);
    // Both contexts start fresh for each offset; a different counter would change the cipher bytes
    // even with correct overlap handling.
    GcmContext send;
    ASSERT_TRUE(send.Init(key_, nonce_));
    std::vector<uint8_t> room(at + kLen + 64);
    std::memcpy(room.data() + at, packet.data(), kLen);
    ASSERT_EQ(
        WriteDataRecord(RecordDirection::kServerToClient, &send, 0, room.data() + at, kLen, room.data(), room.size()),
        32 + kLen)
        << at;
    // Only the payload is compared, because the header filler differs from one record to the next.
    EXPECT_EQ(std::memcmp(room.data() + 32, apart.data() + 32, kLen), 0) << at;
    EXPECT_EQ(send.counter(), reference.counter());
  }
}

TEST_F(DataRecord, SamePacketTwiceGivesDifferentCipherBytes) {
  std::vector<uint8_t> packet(64, 0x42);
  std::vector<uint8_t> a(96), b(96);
  ASSERT_EQ(WriteDataRecord(RecordDirection::kServerToClient, &send_, 0, packet.data(), 64, a.data(), 96), 96u);
  ASSERT_EQ(WriteDataRecord(RecordDirection::kServerToClient, &send_, 0, packet.data(), 64, b.data(), 96), 96u);
  // The counter moved between the two calls, so equal packets do not show as equal records.
  EXPECT_NE(std::memcmp(a.data() + 32, b.data() + 32, 64), 0);
}

TEST_F(DataRecord, PlainTunnelCopiesBytesAndLeavesCounters) {
  std::vector<uint8_t> packet(100);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> out(132);
  ASSERT_EQ(WriteDataRecord(RecordDirection::kClientToServer, nullptr, 0, packet.data(), 100, out.data(), out.size()),
            132u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 32, out.end()), packet);
  // Without a context the payload is handed back where it lies, so the pointer is the one passed
  // in.
  EXPECT_EQ(OpenDataPayload(nullptr, out.data() + 32, 100), out.data() + 32);
  EXPECT_EQ(send_.counter(), 1u);
  EXPECT_EQ(recv_.counter(), 1u);
}

TEST_F(DataRecord, RefusesOversizedPacketsAndShortBuffers) {
  std::vector<uint8_t> packet(kMaxDataPayload + 1);
  std::vector<uint8_t> out(32 + packet.size());
  // The output has room for the whole record, which leaves the payload limit as the only reason to
  // refuse.
  EXPECT_EQ(WriteDataRecord(RecordDirection::kClientToServer, &send_, 0, packet.data(), packet.size(), out.data(),
                            out.size()),
            0u);
  // One byte short: 100 bytes of payload need 132.
  EXPECT_EQ(WriteDataRecord(RecordDirection::kClientToServer, &send_, 0, packet.data(), 100, out.data(), 131), 0u);
  EXPECT_EQ(OpenDataPayload(&recv_, packet.data(), packet.size()), nullptr);
  // Still the value Init left. Had a refusal used up a counter, the next record would no longer
  // open at the receiver.
  EXPECT_EQ(send_.counter(), 1u);
  GcmContext unkeyed;
  // A context that was never given a key is refused, not treated like the null context that means
  // a plain tunnel.
  EXPECT_EQ(WriteDataRecord(RecordDirection::kClientToServer, &unkeyed, 0, packet.data(), 10, out.data(), out.size()),
            0u);
}

}  // namespace
}  // namespace zr
