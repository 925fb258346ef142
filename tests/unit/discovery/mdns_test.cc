// The mDNS query and the answer reader: exact query bytes, and answers that
// are sound, wrong, truncated or built to loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/discovery/mdns.h"

namespace zr {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds hand-built DNS messages to the query builder, the response parser and the two name
// functions. The Put helpers append big-endian numbers, labels and records to a byte vector,
// Header starts a message, and Parse collects what the parser reports: the number of records
// walked and the host names found. The tests keep these two results apart, because a record can be
// walked and still yield no name. Fixed offsets tie the helpers together: the question starts at
// 12, the first record at 33 and its data at 45.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Writes no end mark, so the caller adds either a zero byte or a pointer to the rest of the name.
void PutLabels(Bytes& b, std::initializer_list<std::string> labels) {
  for (const std::string& l : labels) {
    b.push_back(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
}

// Header with the id and counts; the question "_smb._tcp.local." PTR at
// offset 12 when qd is 1.
Bytes Header(uint16_t id, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  Bytes b;
  Put16(b, id);
  // The flags of an authoritative response: the top bit marks an answer, 0x0400 the authority.
  Put16(b, 0x8400);
  Put16(b, qd);
  Put16(b, an);
  Put16(b, ns);
  Put16(b, ar);
  for (int i = 0; i < qd; ++i) {
    PutLabels(b, {"_smb", "_tcp", "local"});
    b.push_back(0);
    // Type 12 is PTR and class 1 is IN. With its 17-byte name the question takes 21 bytes.
    Put16(b, 12);
    Put16(b, 1);
  }
  return b;
}

// A record with the name as a pointer to offset 12, the type and the data.
void PutRecord(Bytes& b, uint16_t type, const Bytes& data, int declared_length = -1) {
  // The two top bits mark a pointer and the other 14 hold the offset, 12. In a message without a
  // question that offset is the first record's own name, so such a name must be skipped and not
  // followed.
  Put16(b, 0xC00C);
  Put16(b, type);
  Put16(b, 1);
  Put16(b, 0);
  Put16(b, 120);
  // A declared length of 0 or more replaces the true one, which lets a record claim data that
  // isn't there.
  Put16(b, static_cast<uint16_t>(declared_length < 0 ? data.size() : declared_length));
  b.insert(b.end(), data.begin(), data.end());
}

struct Result {
  int walked;
  std::vector<std::string> hosts;
};

Result Parse(const Bytes& m, uint16_t id = 7) {
  Result r;
  r.walked = ParseMdnsResponse(m.data(), m.size(), id, [&r](const std::string& h) { r.hosts.push_back(h); });
  return r;
}

TEST(MdnsQuery, IsThePtrQueryForSmbWithTheId) {
  uint8_t q[40] = {};
  ASSERT_EQ(BuildMdnsQuery(0x1234, q, sizeof(q)), 33u);
  // 12 header bytes plus the 21-byte question make 33. The top bit of the class, 0x80, asks for a
  // unicast answer.
  const Bytes want = {0x12, 0x34, 0,   0,   0,   1, 0,   0,   0,   0,   0,   0, 4, '_', 's',  'm', 'b',
                      4,    '_',  't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12,  0x80, 1};
  EXPECT_EQ(Bytes(q, q + 33), want);
  EXPECT_EQ(BuildMdnsQuery(1, q, 32), 0u);
}

TEST(MdnsAnswer, InstanceNameWithItsDot) {
  Bytes m = Header(7, 1, 1);
  Bytes data;
  PutLabels(data, {"MYPC"});
  Put16(data, 0xC00C);  // -> "_smb._tcp.local."
  PutRecord(m, 12, data);
  Result r = Parse(m);
  EXPECT_EQ(r.walked, 1);
  EXPECT_EQ(r.hosts, std::vector<std::string>{"MYPC."});
}

TEST(MdnsAnswer, EverySectionIsWalkedAndOnlySmbPtrsCount) {
  // The counts are one answer, one authority and two additional records. The SMB pointer comes
  // third, so it is found in the additional section.
  Bytes m = Header(7, 0, 1, 1, 2);
  Bytes ptr;
  PutLabels(ptr, {"A", "_smb", "_tcp", "local"});
  ptr.push_back(0);
  Bytes other;
  PutLabels(other, {"B", "_http", "_tcp", "local"});
  other.push_back(0);
  PutRecord(m, 1, {10, 0, 0, 1});  // an A record
  PutRecord(m, 12, other);
  PutRecord(m, 12, ptr);
  PutRecord(m, 16, {0, 1});
  Result r = Parse(m);
  EXPECT_EQ(r.walked, 4);
  EXPECT_EQ(r.hosts, std::vector<std::string>{"A."});
}

TEST(MdnsAnswer, RefusedOrCutShort) {
  Bytes good = Header(7, 1, 1);
  Bytes data;
  PutLabels(data, {"MYPC"});
  Put16(data, 0xC00C);
  PutRecord(good, 12, data);

  struct Case {
    const char* what;
    Bytes message;
    int walked;
  };
  Bytes two_questions = Header(7, 2, 0);
  Bytes past_end = Header(7, 1, 1);
  // Claims 200 bytes of data where 7 follow.
  PutRecord(past_end, 12, data, 200);
  Bytes short_data = Header(7, 1, 1);
  PutRecord(short_data, 12, {0});
  Bytes label_past_end = Header(7, 1, 1);
  PutRecord(label_past_end, 12, {60, 'x', 'y'});
  Bytes pointer_out = Header(7, 1, 1);
  // The pointer's offset is 0x3FFF, 16383, far beyond the message.
  PutRecord(pointer_out, 12, {0xFF, 0xFF});
  const Case cases[] = {
      {"wrong id", Bytes(good.begin(), good.end()), -1},
      {"two questions", two_questions, 0},
      {"header only partly there", Bytes(good.begin(), good.begin() + 11), 0},
      {"question cut", Bytes(good.begin(), good.begin() + 20), 0},
      {"record fixed part cut", Bytes(good.begin(), good.begin() + 38), 0},
      {"data past the message", past_end, 0},
      {"data of one byte", short_data, 1},
      {"label past the message", label_past_end, 1},
      {"pointer past the message", pointer_out, 1},
  };
  // -1 marks the row that is parsed with the wrong id; it expects 0 records. A record that isn't
  // wholly there is not counted, while one with bad data inside its bounds is counted but gives no
  // host.
  for (const Case& c : cases) {
    Result r = c.walked < 0 ? Parse(c.message, 8) : Parse(c.message);
    EXPECT_EQ(r.walked, c.walked < 0 ? 0 : c.walked) << c.what;
    EXPECT_TRUE(r.hosts.empty()) << c.what;
  }
}

TEST(MdnsAnswer, PointerLoopsEndTheName) {
  // Data at offset 45 (12 + 21 question + 12 fixed part of the record).
  struct Case {
    const char* what;
    Bytes data;
  };
  // In the second row 45 points to 47 and 47 back to 45. The third row yields an 'a' on each
  // round, so a reader that stops only on empty rounds would go on.
  const Case cases[] = {
      {"pointer to itself", {0xC0, 45}},
      {"two pointers to each other", {0xC0, 47, 0xC0, 45}},
      {"label then pointer back to it", {1, 'a', 0xC0, 45}},
  };
  for (const Case& c : cases) {
    Bytes m = Header(7, 1, 1);
    PutRecord(m, 12, c.data);
    // The pointers above are written for data at offset 45; this fails first if the helpers'
    // layout changes.
    ASSERT_EQ(m.size(), 45 + c.data.size()) << c.what;
    Result r = Parse(m);
    EXPECT_EQ(r.walked, 1) << c.what;
    EXPECT_TRUE(r.hosts.empty()) << c.what;
  }
}

TEST(MdnsAnswer, NamesStopAt256Characters) {
  // Long labels chained by pointers reach the cap before the pointer cap.
  Bytes m(12, 0);
  const size_t first = m.size();
  // Five labels of 63 characters, each with a dot, come to 320, well over the cap of 256. Decoding
  // succeeds with the name cut there.
  for (int i = 0; i < 5; ++i) {
    m.push_back(63);
    m.insert(m.end(), 63, 'x');
  }
  m.push_back(0);
  std::string name;
  ASSERT_TRUE(DecodeDnsName(m.data(), m.size(), first, &name));
  EXPECT_EQ(name.size(), kMaxDnsNameChars);
  EXPECT_EQ(name.substr(0, 64), std::string(63, 'x') + ".");
  // A ring that yields characters: the pointer cap or the length cap ends it.
  Bytes ring = {1, 'a', 0xC0, 0};
  // Each round adds two characters, so the length cap would take 128 rounds; the pointer cap comes
  // first and the name is refused.
  EXPECT_FALSE(DecodeDnsName(ring.data(), ring.size(), 0, &name));
  Bytes long_ring = {63};
  long_ring.insert(long_ring.end(), 63, 'y');
  long_ring.push_back(0xC0);
  long_ring.push_back(0);
  // With 64 characters a round, the fourth round reaches 256 after three jumps, so the length cap
  // wins and the cut name is accepted.
  ASSERT_TRUE(DecodeDnsName(long_ring.data(), long_ring.size(), 0, &name));
  EXPECT_EQ(name.size(), kMaxDnsNameChars);
}

TEST(MdnsAnswer, SkipDnsNameKeepsInsideTheMessage) {
  Bytes m = {3, 'a', 'b', 'c', 0, 0xC0};
  size_t pos = 0;
  EXPECT_TRUE(SkipDnsName(m.data(), m.size(), &pos));
  EXPECT_EQ(pos, 5u);
  pos = 5;  // a pointer with its second byte missing
  EXPECT_FALSE(SkipDnsName(m.data(), m.size(), &pos));
  pos = 0;
  // Given four bytes, the message ends right before the name's closing zero.
  EXPECT_FALSE(SkipDnsName(m.data(), 4, &pos));
}

}  // namespace
}  // namespace zr
