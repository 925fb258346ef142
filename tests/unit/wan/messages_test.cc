// The WAN message builders and parsers: fixed layouts of the link opening,
// round trips of the cloud messages, and the refusals of wrong sizes/shapes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/wan/cloud_messages.h"
#include "engine/wan/udt_congestion.h"
#include "zr/wire.h"

namespace zr {
namespace {

// Builders are checked byte by byte at fixed offsets, and parsers are fed either a builder's
// result or a buffer filled by hand, so an error shared by both sides does not cancel out. The
// TLS-shaped messages keep their lengths high byte first, while the cloud messages hold
// little-endian words read with wire::LoadLe32. Parsers return an empty result for a wrong size or
// shape, so each test asserts a result before using it. SampleHello fills its arrays with ramps
// from different starting values, which makes a field at the wrong offset show up.
LinkHelloFields SampleHello() {
  LinkHelloFields f;
  f.unix_time = 0x01020304;
  for (int i = 0; i < 28; ++i) f.random[size_t(i)] = uint8_t(0xA0 + i);
  for (int i = 0; i < 16; ++i) f.r[size_t(i)] = uint8_t(i);
  for (int i = 0; i < 16; ++i) f.encrypted_v[size_t(i)] = uint8_t(0x50 + i);
  f.host_name = "link-0123456789ab.test";
  return f;
}

TEST(LinkHello, LayoutIsTheTls10ClientHello) {
  const auto b = BuildLinkHello(SampleHello());
  ASSERT_EQ(b.size(), kLinkHelloSize);
  // The whole hello is 129 bytes. The record length leaves out its 5-byte header, 129 - 5 = 0x7C,
  // and the handshake length leaves out 4 more, 129 - 9 = 0x78. The last four bytes are the time,
  // high byte first.
  const std::vector<uint8_t> head = {0x16, 0x03, 0x01, 0x00, 0x7C, 0x01, 0x00, 0x00,
                                     0x78, 0x03, 0x01, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 15), head);
  // 0x20 announces a session id of 32 bytes, which carries r in its first half (from 44) and
  // encrypted_v in its second (from 60).
  EXPECT_EQ(b[43], 0x20);
  EXPECT_EQ(b[44], 0x00);
  EXPECT_EQ(b[60], 0x50);
  // 0x0010 is the length in bytes of the eight two-byte suites; the final 01 00 is one compression
  // method, the null one.
  const std::vector<uint8_t> suites = {0x00, 0x10, 0x00, 0x2F, 0x00, 0x35, 0x00, 0x05, 0x00, 0x0A,
                                       0xC0, 0x13, 0xC0, 0x14, 0xC0, 0x09, 0xC0, 0x0A, 0x01, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 76, b.begin() + 96), suites);
  // Four nested lengths all follow from the 22-character name: 0x16 is the name itself, 0x19 adds
  // 3 for its type and length, 0x1B adds 2 for the list length, and 0x1F adds 4 for the extension
  // header.
  const std::vector<uint8_t> ext = {0x00, 0x1F, 0x00, 0x00, 0x00, 0x1B, 0x00, 0x19, 0x00, 0x00, 0x16};
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 96, b.begin() + 107), ext);
  EXPECT_EQ(std::string(b.begin() + 107, b.end()), "link-0123456789ab.test");

  auto back = ParseLinkHello(b.data(), b.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->r, SampleHello().r);
  EXPECT_EQ(back->encrypted_v, SampleHello().encrypted_v);
  EXPECT_EQ(back->host_name, SampleHello().host_name);
}

TEST(LinkHello, OtherHostNameLengthsMoveTheLengths) {
  LinkHelloFields f = SampleHello();
  f.host_name = "a.test";
  const auto b = BuildLinkHello(f);
  // With a 6-character name the total is 107 + 6 = 113, so the three bytes below are 108, 104 and
  // 15. Checking low bytes is enough while the lengths stay under 256.
  ASSERT_EQ(b.size(), kLinkHelloBaseSize + 6);
  EXPECT_EQ(b[4], b.size() - 5);
  EXPECT_EQ(b[8], b.size() - 9);
  EXPECT_EQ(b[97], 6 + 9);
  EXPECT_TRUE(ParseLinkHello(b.data(), b.size()));
  f.host_name.clear();
  // A hello without a host name is not built at all; the caller gets an empty vector.
  EXPECT_TRUE(BuildLinkHello(f).empty());
}

TEST(LinkHello, ParserRefusesDamagedShapes) {
  const auto good = BuildLinkHello(SampleHello());
  // One bit is flipped in each fixed part: record type, record length, handshake length, session
  // id length, first cipher suite, compression method and host name length.
  for (size_t at : {size_t(0), size_t(4), size_t(8), size_t(43), size_t(79), size_t(95), size_t(106)}) {
    auto b = good;
    b[at] ^= 0x01;
    EXPECT_FALSE(ParseLinkHello(b.data(), b.size())) << at;
  }
  EXPECT_FALSE(ParseLinkHello(good.data(), good.size() - 1));
  EXPECT_FALSE(ParseLinkHello(nullptr, 0));
}

TEST(LinkReply, SecretAtOffset15AndExactSize) {
  std::array<uint8_t, 16> s{};
  for (int i = 0; i < 16; ++i) s[size_t(i)] = uint8_t(0xF0 ^ i);
  const auto reply = BuildLinkHelloReply(s);
  EXPECT_EQ(reply[0], 0x16);
  // The reply is three records: 5 + 0x50 bytes end at 85, where the 6-byte change cipher spec
  // (0x14) starts, and the last record has its length 0x30 at 95. That makes 96 + 48 = 144 bytes,
  // so 143 is one short.
  EXPECT_EQ(reply[4], 0x50);
  EXPECT_EQ(reply[85], 0x14);
  EXPECT_EQ(reply[95], 0x30);
  auto got = ParseLinkHelloReply(reply.data(), reply.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, s);
  EXPECT_FALSE(ParseLinkHelloReply(reply.data(), 143));

  // The same 16 bytes can carry relay data instead: connection id at 0, address at 4, port at 8.
  // The address is copied and compared as memory, so its byte order is never converted.
  std::array<uint8_t, 16> relay{};
  wire::StoreLe32(&relay[0], 777);
  const uint8_t addr[4] = {10, 1, 2, 3};
  std::memcpy(&relay[4], addr, 4);
  wire::StoreLe32(&relay[8], 40000);
  const RelaySecret rs = ParseRelaySecret(relay);
  EXPECT_EQ(rs.connection_id, 777u);
  EXPECT_EQ(std::memcmp(&rs.public_address, addr, 4), 0);
  EXPECT_EQ(rs.public_port, 40000u);
}

TEST(LinkFinish, RoundTripAndShape) {
  std::array<uint8_t, 48> body{};
  // Marking the first and last byte catches a body that is shifted or cut short.
  body[0] = 1;
  body[47] = 2;
  const auto f = BuildLinkFinish(body);
  // A complete change cipher spec record of 6 bytes is followed by the 5-byte header of a 48-byte
  // record, 59 bytes in all.
  const std::vector<uint8_t> head = {0x14, 0x03, 0x01, 0x00, 0x01, 0x01, 0x16, 0x03, 0x01, 0x00, 0x30};
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 11), head);
  auto back = ParseLinkFinish(f.data(), f.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, body);
  EXPECT_FALSE(ParseLinkFinish(f.data(), 58));
}

TEST(CloudLinkValue, FourFields) {
  const auto v = MakeCloudLinkValue(0x5A3C1E0F, CloudLinkRole::kConnectingClient, -2);
  EXPECT_EQ(wire::LoadLe32(&v[0]), 0x5A3C1E0Fu);
  EXPECT_EQ(wire::LoadLe32(&v[4]), 3u);
  // The negative argument is stored in two's complement, so -2 becomes 0xFFFFFFFE.
  EXPECT_EQ(wire::LoadLe32(&v[8]), 0xFFFFFFFEu);
  EXPECT_EQ(wire::LoadLe32(&v[12]), 0u);
}

TEST(CloudConnectInfo, FieldOffsets) {
  CloudConnectInfo i;
  i.connection_id = 123456;
  i.nat = NatResult::kPunchFailed;
  i.public_address = 0x04030201;
  i.public_port = 2345;
  i.local_address = 0x0100007F;
  i.local_port = 2999;
  i.relay_id = 7;
  const auto b = EncodeCloudConnectInfo(i);
  EXPECT_EQ(wire::LoadLe32(&b[0]), 1831u);
  EXPECT_EQ(wire::LoadLe32(&b[4]), 0x10000u);
  EXPECT_EQ(wire::LoadLe32(&b[8]), 123456u);
  EXPECT_EQ(wire::LoadLe32(&b[12]), 6u);
  EXPECT_EQ(b[16], 1);
  EXPECT_EQ(wire::LoadLe32(&b[20]), 2345u);
  EXPECT_EQ(b[24], 127);
  EXPECT_EQ(wire::LoadLe32(&b[28]), 2999u);
  EXPECT_EQ(wire::LoadLe32(&b[32]), 0u);
  EXPECT_EQ(wire::LoadLe32(&b[36]), 7u);
  for (size_t k = 40; k < 64; ++k) EXPECT_EQ(b[k], 0) << k;
  auto back = DecodeCloudConnectInfo(b.data(), b.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->local_port, 2999);
  EXPECT_EQ(back->nat, NatResult::kPunchFailed);
}

TEST(CloudPeerInfo, FieldsAndErrorText) {
  CloudPeerInfo p;
  p.status = 0;
  p.connection_id = 0x80000001u;
  p.device_type = 3;
  p.public_address = 0x0A0B0C0D;
  p.public_port = 41000;
  p.local_address = kBroadcastAddress;
  p.local_port = 2222;
  p.flags = kPeerFlagTryLocal;
  p.relay_id = 5;
  p.relay_address = 0x01020304;
  p.relay_port = 443;
  p.tunnel_kind = 99;
  p.error = "No access";
  auto b = EncodeCloudPeerInfo(p);
  EXPECT_EQ(wire::LoadLe32(&b[12]), 0x80000001u);
  EXPECT_EQ(wire::LoadLe32(&b[92]), 99u);
  auto back = ParseCloudPeerInfo(b.data(), b.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->connection_id, p.connection_id);
  EXPECT_EQ(back->local_address, kBroadcastAddress);
  EXPECT_EQ(back->relay_port, 443u);
  EXPECT_EQ(back->error, "No access");
  // A text that fills all 32 bytes is cut there, never read beyond.
  std::memset(&b[96], 'x', 32);
  // The error field is the last 32 bytes of the 128-byte message, so no zero byte follows a full
  // one and the parser must stop by length.
  EXPECT_EQ(ParseCloudPeerInfo(b.data(), b.size())->error, std::string(32, 'x'));
  EXPECT_FALSE(ParseCloudPeerInfo(b.data(), 127));
}

TEST(CloudWaitMessage, KeepAliveCarriesNoToken) {
  std::array<uint8_t, 64> m{};
  wire::StoreLe32(&m[0], kCloudKeepAlive);
  // The token byte is set in both halves of the test; only the first word decides whether it is
  // reported or left zero.
  m[16] = 9;
  auto w = ParseCloudWaitMessage(m.data(), m.size());
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->keep_alive);
  EXPECT_EQ(w->token[0], 0);
  wire::StoreLe32(&m[0], 0);
  w = ParseCloudWaitMessage(m.data(), m.size());
  EXPECT_FALSE(w->keep_alive);
  EXPECT_EQ(w->token[0], 9);
  EXPECT_FALSE(ParseCloudWaitMessage(m.data(), 63));
}

TEST(CloudSessionReport, Kinds) {
  struct Case {
    CloudSessionReport r;
  };
  CloudSessionReport stats;
  stats.kind = kReportStatistics;
  stats.seconds = 61;
  // The 64-bit count is stored low half first: 0x100000002 gives 2 at offset 16 and 1 at offset
  // 20.
  stats.bytes_from_client = 0x100000002ull;
  stats.bytes_to_client = 5;
  stats.tun_flags = 99;
  auto b = EncodeCloudSessionReport(stats);
  EXPECT_EQ(wire::LoadLe32(&b[0]), 0u);
  EXPECT_EQ(wire::LoadLe32(&b[12]), 61u);
  EXPECT_EQ(wire::LoadLe32(&b[16]), 2u);
  EXPECT_EQ(wire::LoadLe32(&b[20]), 1u);
  EXPECT_EQ(wire::LoadLe32(&b[60]), 99u);

  CloudSessionReport rej;
  rej.kind = kReportRejected;
  rej.text = "0123456789012345678901234567890";  // 31 characters: cut to 27
  b = EncodeCloudSessionReport(rej);
  EXPECT_EQ(wire::LoadLe32(&b[4]), 1u);
  // The text field runs from 32 to 59 and its last byte stays zero, which leaves 27 characters and
  // lets the field be read as a C string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[32])), "012345678901234567890123456");
  EXPECT_EQ(b[59], 0);
  EXPECT_EQ(DecodeCloudSessionReport(b.data(), b.size())->text, "012345678901234567890123456");
}

TEST(CloudPairingMessage, TextsEndAtTheirFields) {
  std::array<uint8_t, 128> m{};
  m[16] = 0xAB;
  // The name field starts directly behind this one, so a parser that looked for a zero byte would
  // return the id with "Office PC" attached.
  std::memcpy(&m[56], "ABCDEFGH", 8);  // no NUL: the whole field
  std::memcpy(&m[64], "Office PC", 9);
  auto p = ParseCloudPairingMessage(m.data(), m.size());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->encrypted_pair_key[0], 0xAB);
  EXPECT_EQ(p->hardware_id, "ABCDEFGH");
  EXPECT_EQ(p->device_name, "Office PC");
  std::memset(&m[64], 'n', 64);
  EXPECT_EQ(ParseCloudPairingMessage(m.data(), m.size())->device_name, std::string(64, 'n'));
  EXPECT_FALSE(ParseCloudPairingMessage(m.data(), 64));
}

TEST(AddressQuery, RequestAndReply) {
  const auto q = BuildAddressQuery(0x11223344, 9);
  EXPECT_EQ(wire::LoadLe32(&q[0]), 0x11223344u);
  EXPECT_EQ(wire::LoadLe32(&q[4]), 9u);
  EXPECT_EQ(wire::LoadLe32(&q[8]), 1831u);
  std::array<uint8_t, 64> r{};
  wire::StoreLe32(&r[0], 0x11223344);
  r[16] = 192;
  wire::StoreLe32(&r[20], 5555);
  auto a = ParseAddressReply(r.data(), r.size(), 0x11223344);
  ASSERT_TRUE(a);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&a->public_address)[0], 192);
  EXPECT_EQ(a->public_port, 5555u);
  // A reply must repeat the first word of the query; one that differs by 1 belongs to another
  // query and is refused.
  EXPECT_FALSE(ParseAddressReply(r.data(), r.size(), 0x11223345));
  EXPECT_FALSE(ParseAddressReply(r.data(), 63, 0x11223344));
}

TEST(HolePunchProbe, ProbesRepliesAndJunk) {
  const auto p = BuildProbe(7, 0x0100007F, 2500, 42);
  auto got = ParseHolePunchProbe(p.data(), p.size());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->reply);
  EXPECT_EQ(got->number, 7u);
  EXPECT_EQ(got->port, 2500u);
  EXPECT_EQ(got->token, 42u);

  // 2500 is 0x09C4. Copying the two bytes into pn keeps them in network order on any host, and the
  // reply must carry them unchanged.
  const uint8_t port_net[2] = {0x09, 0xC4};  // 2500
  uint16_t pn;
  std::memcpy(&pn, port_net, 2);
  const auto r = BuildProbeReply(0x0100007F, pn);
  EXPECT_EQ(r[8], 0x09);
  EXPECT_EQ(r[9], 0xC4);
  got = ParseHolePunchProbe(r.data(), r.size());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->reply);

  auto bad = p;
  wire::StoreLe32(&bad[0], 8);  // no probe number 8
  EXPECT_FALSE(ParseHolePunchProbe(bad.data(), bad.size()));
  // The size must be exactly 64 bytes, so one byte more is refused as well as one less.
  EXPECT_FALSE(ParseHolePunchProbe(p.data(), 65));
  EXPECT_FALSE(ParseHolePunchProbe(p.data(), 63));
}

TEST(SequenceNumbers, WrapAt31Bits) {
  // Both ends count, so 5 to 9 has length 5. Across the wrap the numbers are 0x7FFFFFFE,
  // 0x7FFFFFFF, 0 and 1, which makes 4.
  EXPECT_EQ(SeqLength(5, 9), 5);
  EXPECT_EQ(SeqLength(0x7FFFFFFE, 1), 4);
  // Numbers this far apart are taken to have wrapped, so 1 comes after 0x7FFFFFFE; a plain
  // comparison would order them the other way.
  EXPECT_GT(SeqCompare(1, 0x7FFFFFFE), 0);
  EXPECT_LT(SeqCompare(0x7FFFFFFE, 1), 0);
  EXPECT_EQ(SeqCompare(10, 4), 6);
  EXPECT_EQ(SeqDecrement(0), 0x7FFFFFFF);
  EXPECT_EQ(SeqDecrement(8), 7);
}

}  // namespace
}  // namespace zr
