// The framing rules of the two record readers, as one table of streams and
// how each must end.
#include "engine/proto/record_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "zr/wire.h"

namespace zr {
namespace {

using Bytes = std::vector<uint8_t>;

// A record as the given side writes it: the reader of `role` reads it.
Bytes Rec(ReaderRole reader, uint32_t type, int32_t length, uint32_t arg1 = 0) {
  // A reader consumes what the opposite side writes, so the client role needs the server's
  // direction. The header layout depends on it: the length field is looked up per direction.
  const RecordDirection d =
      reader == ReaderRole::kClient ? RecordDirection::kServerToClient : RecordDirection::kClientToServer;
  RecordHeader h;
  h.type = type;
  h.length = length;
  h.arg1 = arg1;
  Bytes b(32);
  WriteRecordHeader(d, h, b.data());
  // Each payload byte depends on its position and on the type, so shifted or mixed payloads show:
  // type 64 starts 64, 95, 126. RecordingSink repeats this formula, and the two have to change
  // together. A length of zero or less adds nothing.
  for (int32_t i = 0; i < length; ++i) b.push_back(static_cast<uint8_t>(i * 31 + type));
  return b;
}

// Only a header: the payload would follow.
Bytes Header(ReaderRole reader, uint32_t type, int32_t length) {
  // Starting from an empty record and patching the length lets a case claim INT32_MAX bytes
  // without building them. The cast keeps the bit pattern, so -1 is stored as 0xFFFFFFFF.
  Bytes b = Rec(reader, type, 0);
  wire::StoreLe32(b.data() + LengthOffset(reader == ReaderRole::kClient ? RecordDirection::kServerToClient
                                                                        : RecordDirection::kClientToServer),
                  static_cast<uint32_t>(length));
  return b;
}

// Holds the verdict on a payload, not the bytes, since the payload is compared while the callback
// runs.
struct Seen {
  uint32_t type;
  int32_t length;
  bool payload_ok;
};

class RecordingSink : public RecordSink {
 public:
  bool OnRecord(const RecordHeader& h, const uint8_t* payload, size_t length) override {
    // The sizes are compared as 64-bit signed values, so a negative header length cannot match by
    // wrapping round.
    bool ok = static_cast<int64_t>(length) == h.length;
    for (size_t i = 0; ok && i < length; ++i) ok = payload[i] == static_cast<uint8_t>(i * 31 + h.type);
    seen.push_back({h.type, h.length, ok});
    // Returning false makes the reader stop with kStopped, which is not an error.
    return h.type != 16;  // the server session ends its loop on type 16
  }
  std::vector<Seen> seen;
};

Bytes Prefix(Bytes b, size_t n) {
  // Meant for an n below the size; a larger n would pad the record with zeros.
  b.resize(n);
  return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr ReaderRole C = ReaderRole::kClient;
constexpr ReaderRole S = ReaderRole::kServer;

// The expected types include records delivered before an error or stop, so a good record ahead of
// a bad one must still reach the sink.
struct FramingCase {
  const char* name;
  ReaderRole role;
  Bytes stream;
  size_t chunk;  // bytes handed over per receive; 0: as much as the reader asks for
  ReadStatus status;
  std::vector<uint32_t> types;  // the records the sink must see, in order
};

// Many rows sit on both sides of a limit. The client's 81920 bytes include the 32-byte header, so
// a payload of 81888 passes and 81889 is refused. Data records, type 64, stop at 8192 payload
// bytes for both roles, and the server takes types 15 to 304 only. The refused lengths are sent as
// bare headers, so the reader has to decide before any payload arrives.
std::vector<FramingCase> Cases() {
  return {
      {"client record split into single bytes", C, Rec(C, 64, 300), 1, ReadStatus::kRunning, {64}},
      {"server record split into single bytes", S, Rec(S, 64, 300), 1, ReadStatus::kRunning, {64}},
      {"server header split mid-length", S, Join({Rec(S, 23, 0), Rec(S, 64, 40)}), 18, ReadStatus::kRunning, {23, 64}},
      {"client many records in one receive",
       C,
       Join({Rec(C, 23, 0), Rec(C, 64, 1500), Rec(C, 32, 1024), Rec(C, 33, 1024, 128), Rec(C, 999, 3)}),
       0,
       ReadStatus::kRunning,
       {23, 64, 32, 33, 999}},
      {"server many records in one receive",
       S,
       Join({Rec(S, 302, 0, 128), Rec(S, 64, 60), Rec(S, 303, 0), Rec(S, 23, 0), Rec(S, 64, 3000)}),
       0,
       ReadStatus::kRunning,
       {302, 64, 303, 23, 64}},
      {"zero-length records are complete",
       S,
       Join({Rec(S, 23, 0), Rec(S, 23, 0), Rec(S, 64, 0)}),
       0,
       ReadStatus::kRunning,
       {23, 23, 64}},
      {"a partial header waits", C, Prefix(Rec(C, 23, 0), 31), 0, ReadStatus::kRunning, {}},
      {"client negative length after a good record",
       C,
       Join({Rec(C, 23, 0), Header(C, 23, -1)}),
       0,
       ReadStatus::kError,
       {23}},
      {"server negative length", S, Header(S, 64, INT32_MIN), 0, ReadStatus::kError, {}},
      {"client largest record", C, Rec(C, 30, 81920 - 32), 0, ReadStatus::kRunning, {30}},
      {"client record one byte too large, refused at its header",
       C,
       Header(C, 30, 81920 - 31),
       0,
       ReadStatus::kError,
       {}},
      {"client length near 2^31 refused at its header", C, Header(C, 30, INT32_MAX), 0, ReadStatus::kError, {}},
      {"client data payload over 8192", C, Header(C, 64, 8193), 0, ReadStatus::kError, {}},
      {"server full 8192-byte data record", S, Rec(S, 64, 8192), 0, ReadStatus::kRunning, {64}},
      {"server data payload over 8192", S, Header(S, 64, 8193), 0, ReadStatus::kError, {}},
      {"server other record over its buffer", S, Header(S, 303, 8193), 0, ReadStatus::kError, {}},
      {"server lowest and highest types", S, Join({Rec(S, 15, 0), Rec(S, 304, 2)}), 0, ReadStatus::kRunning, {15, 304}},
      {"server type 14", S, Join({Rec(S, 23, 0), Rec(S, 14, 0), Rec(S, 23, 0)}), 0, ReadStatus::kError, {23}},
      {"server type 305", S, Rec(S, 305, 0), 0, ReadStatus::kError, {}},
      {"server type 2^32-1", S, Rec(S, 0xFFFFFFFF, 0), 0, ReadStatus::kError, {}},
      {"client stops after type 17",
       C,
       Join({Rec(C, 23, 0), Rec(C, 17, 0, 2), Rec(C, 64, 10)}),
       0,
       ReadStatus::kStopped,
       {23, 17}},
      {"client stops after type 17 split into bytes",
       C,
       Join({Rec(C, 17, 0, 1), Rec(C, 64, 10)}),
       1,
       ReadStatus::kStopped,
       {17}},
      {"server sink ends the loop on type 16", S, Join({Rec(S, 16, 0), Rec(S, 64, 10)}), 0, ReadStatus::kStopped, {16}},
  };
}

TEST(RecordReader, FramingTable) {
  for (const FramingCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    RecordReader reader(c.role);
    RecordingSink sink;
    // A chunk of 0 turns into the whole stream, which gives a single Feed.
    const size_t chunk = c.chunk == 0 ? c.stream.size() : c.chunk;
    for (size_t off = 0; off < c.stream.size(); off += chunk) {
      const size_t n = std::min(chunk, c.stream.size() - off);
      // Feeding goes on after the reader has ended. In the type 17 case split into bytes, the 42
      // bytes of the next record come one by one and must all be ignored.
      reader.Feed(c.stream.data() + off, n, sink);
    }
    EXPECT_EQ(reader.status(), c.status);
    EXPECT_EQ(reader.error().empty(), c.status != ReadStatus::kError);
    // The counts have to match before the loop below indexes the seen records.
    ASSERT_EQ(sink.seen.size(), c.types.size());
    for (size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(sink.seen[i].type, c.types[i]) << i;
      EXPECT_TRUE(sink.seen[i].payload_ok) << i;
    }
    if (c.status != ReadStatus::kRunning) {
      // A reader that ended takes nothing more.
      EXPECT_EQ(reader.ReceiveSize(), 0u);
      // Type 23 is valid for both roles, so only the ended state can keep this record from the
      // sink.
      const Bytes more = Rec(c.role, 23, 0);
      reader.Feed(more.data(), more.size(), sink);
      EXPECT_EQ(sink.seen.size(), c.types.size());
    }
  }
}

TEST(RecordReader, ReceiveSizeIsPerReceiveLimitOrFreeRoom) {
  RecordingSink sink;
  RecordReader client(C);
  EXPECT_EQ(client.ReceiveSize(), 40960u);
  RecordReader server(S);
  EXPECT_EQ(server.ReceiveSize(), 4096u);

  // A 8,224-byte record fills the server's buffer exactly: the asks shrink to the room left.
  const Bytes big = Rec(S, 64, 8192);
  // Receiving without Feed takes two steps: write at most ReceiveSize bytes into ReceiveBuffer,
  // then Commit the number written.
  std::memcpy(server.ReceiveBuffer(), big.data(), 4096);
  server.Commit(4096, sink);
  // 8224 - 4096 = 4128 bytes are still free, so the limit per receive decides here, not the room.
  EXPECT_EQ(server.ReceiveSize(), 4096u);
  std::memcpy(server.ReceiveBuffer(), big.data() + 4096, 4000);
  server.Commit(4000, sink);
  // After 4096 + 4000 = 8096 bytes only 128 are free. Asking for more would run past the end of
  // the buffer.
  EXPECT_EQ(server.ReceiveSize(), 8224u - 8096u);
  std::memcpy(server.ReceiveBuffer(), big.data() + 8096, 128);
  EXPECT_EQ(server.Commit(128, sink), ReadStatus::kRunning);
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_TRUE(sink.seen[0].payload_ok);
  EXPECT_EQ(server.buffered(), 0u);
  // The finished record has left the buffer, so the full limit is available again.
  EXPECT_EQ(server.ReceiveSize(), 4096u);
}

TEST(RecordReader, TailOfAReceiveStaysForTheNextRecord) {
  RecordingSink sink;
  RecordReader reader(C);
  const Bytes stream = Join({Rec(C, 64, 100), Rec(C, 64, 200)});
  // The first record takes 32 + 100 = 132 bytes. The other 50 are the second record's header and
  // 18 bytes of its payload, and they have to stay buffered.
  reader.Feed(stream.data(), 132 + 50, sink);
  EXPECT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(reader.buffered(), 50u);
  // This resumes at 132 + 50 = 182 and brings the remaining 182 of the second record's 232 bytes.
  // The payload check below fails if the kept tail was lost or moved wrongly.
  reader.Feed(stream.data() + 182, stream.size() - 182, sink);
  ASSERT_EQ(sink.seen.size(), 2u);
  EXPECT_EQ(sink.seen[1].length, 200);
  EXPECT_TRUE(sink.seen[1].payload_ok);
  EXPECT_EQ(reader.buffered(), 0u);
}

}  // namespace
}  // namespace zr
