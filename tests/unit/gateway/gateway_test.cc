// Gateway unit tests: the permission filter, the packet builders' checksums,
// the DNS parser and builder, and the dispatch rules, with a recording sink
// and a fake backend (no network, no real name service).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/gateway/dns_proxy.h"
#include "engine/gateway/gateway.h"
#include "engine/gateway/packet.h"
#include "engine/gateway/permission.h"
#include "engine/proto/tunnel_addresses.h"
#include "support/fake_clock.h"
#include "zr/os/icmp.h"
#include "zr/os/socket.h"

namespace zr {
namespace {

// The result has the byte order that wire::LoadNet32 reads from a packet, so tests compare the two
// directly. A text that does not parse records a failure and names itself, but the test goes on.
uint32_t A(const char* text) {
  uint32_t a = 0;
  EXPECT_TRUE(os::ParseIpv4Address(text, &a)) << text;
  return a;
}

// Gateway threads append while the test thread reads, so both sides go through `m`. The class
// itself does not remove packets, so a packet's index stays its arrival number unless a test
// clears the vector.
class RecordingSink : public ClientPacketSink {
 public:
  // The bytes are copied because the test looks at them long after the call has returned.
  // Returning true reports the packet as delivered.
  bool SendPacketToClient(const uint8_t* p, size_t n) override {
    std::lock_guard<std::mutex> g(m);
    packets.emplace_back(p, p + n);
    cv.notify_all();
    return true;
  }
  // `count` is the total recorded so far, not the number of new packets: with 3 already there,
  // waiting for the next one means WaitFor(4). A packet that came before the call satisfies the
  // wait at once; false means time ran out.
  bool WaitFor(size_t count, int ms = 3000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return packets.size() >= count; });
  }
  // Returns a copy and leaves the record as it is, so a second call gives the earlier packets
  // again with any new ones behind them.
  std::vector<std::vector<uint8_t>> Take() {
    std::lock_guard<std::mutex> g(m);
    return packets;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> packets;
};

class FakeBackend : public GatewayBackend {
 public:
  // Zero stands for a name that does not resolve, which the DNS tests expect to see as a name
  // error. The name is recorded before the lookup, so unsuccessful questions show up in `asked`
  // too.
  uint32_t Resolve(const std::string& name) override {
    std::lock_guard<std::mutex> g(m);
    asked.push_back(name);
    return name == "allowed.test" ? A("93.184.216.34") : name == "lan.test" ? A("192.168.1.9") : 0;
  }
  // No echo channel: every ping is one blocking Ping call on a thread of its own.
  std::unique_ptr<os::IcmpEchoChannel> OpenEchoChannel() override { return nullptr; }
  // With no echo channel the gateway calls this away from the test thread, so an override may
  // block to play a slow network.
  bool Ping(uint32_t, const uint8_t*, size_t) override { return ping_ok; }
  std::mutex m;
  std::vector<std::string> asked;
  bool ping_ok = true;
};

// The gateway, its permission, its backend and its log are process-wide, so the fixture sets them
// before a test and puts them back after it. Without that, one test's relays or filter would leak
// into the next.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TunnelAddresses::Reset();
    SetPermission("");
    backend = std::make_shared<FakeBackend>();
    SetGatewayBackend(backend);
    sink = std::make_shared<RecordingSink>();
    SetClientPacketSink(sink);
    // The callback holds `this` and may run on a gateway thread, hence the lock and the need to
    // remove it before the fixture is destroyed.
    SetGatewayLog([this](const std::string& line) {
      std::lock_guard<std::mutex> g(log_m);
      log.push_back(line);
    });
  }
  // The gateway is reset first, while its log and backend are still in place, and these are taken
  // away afterwards. Clearing the log drops the callback that points at this fixture.
  void TearDown() override {
    ResetGateway();
    SetGatewayLog(nullptr);
    SetGatewayBackend(nullptr);
    SetPermission("");
  }
  // Compares whole lines, so a test has to give the exact text, with the port where the log
  // carries one.
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> g(log_m);
    for (auto& l : log)
      if (l == line) return true;
    return false;
  }
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<RecordingSink> sink;
  std::mutex log_m;
  std::vector<std::string> log;
};

// A client IPv4 packet around a transport payload.
std::vector<uint8_t> ClientPacket(uint8_t proto, uint32_t dst, const std::vector<uint8_t>& transport,
                                  uint16_t ident = 7) {
  // The header is the plain 20 bytes without options, so the transport part starts at offset 20.
  // WriteIpv4Header is given the transport length alone, not the total.
  std::vector<uint8_t> p(20 + transport.size());
  WriteIpv4Header(p.data(), transport.size(), TunnelAddresses::Get().client, dst, proto, ident);
  std::memcpy(p.data() + 20, transport.data(), transport.size());
  return p;
}

// Ports are given in host order and stored big-endian. Bytes 6 and 7, the checksum, stay zero,
// which in UDP over IPv4 means that no checksum was computed.
std::vector<uint8_t> Udp(uint16_t sport, uint16_t dport, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> u(8 + payload.size());
  wire::StoreBe16(u.data(), sport);
  wire::StoreBe16(u.data() + 2, dport);
  // The UDP length counts its own 8-byte header: a 2-byte payload gives 10.
  wire::StoreBe16(u.data() + 4, static_cast<uint16_t>(u.size()));
  std::memcpy(u.data() + 8, payload.data(), payload.size());
  return u;
}

std::vector<uint8_t> DnsQueryBytes(uint16_t id, const std::string& name, uint16_t type, uint16_t klass = 1) {
  // The 12-byte header: the id, flags with only "recursion desired" set (the 1 in byte 2), one
  // question, and no answer, authority or additional records.
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Writes one length byte and the label's characters per turn: "a.example" becomes 1 'a' 7
  // 'example'. The closing zero is added after the loop, so the question for that name takes 11
  // bytes plus 4 for type and class.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    // The last label has no dot behind it, so the end of the name serves as one; `start` then
    // lands past the end and stops the loop.
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(static_cast<uint8_t>(type >> 8));
  q.push_back(static_cast<uint8_t>(type));
  q.push_back(static_cast<uint8_t>(klass >> 8));
  q.push_back(static_cast<uint8_t>(klass));
  return q;
}

TEST(Permission, ModesAgainstAddresses) {
  struct Case {
    const char* text;
    const char* address;
    bool allowed;
  } cases[] = {
      {"", "8.8.8.8", true},
      {"internet", "10.0.0.1", false},
      {"internet", "172.16.5.5", false},
      {"internet", "172.31.0.1", false},
      {"internet", "192.168.1.1", false},
      {"internet", "169.254.1.1", false},
      {"internet", "192.0.2.1", false},
      {"internet", "224.0.0.251", false},
      {"internet", "172.32.0.1", true},
      {"lan", "192.168.1.1", true},
      {"lan", "8.8.8.8", false},
      {"lancast", "10.0.0.1", true},
      {"lancast", "172.32.0.1", false},
      {"localhost", "127.0.0.1", true},
      {"localhost", "10.1.119.100", true},
      {"localhost", "192.168.1.1", false},
      {"localhost", "8.8.8.8", false},
      {"all", "8.8.8.8", true},
      {"all", "10.0.0.1", true},
      {"LAN", "10.0.0.1", false},
      {"lan|x", "10.0.0.1", true},
      {"custom|192.168.1.0/24:80;10.0.0.5", "192.168.1.7", true},
      {"custom|192.168.1.0/24:80;10.0.0.5", "10.0.0.5", true},
      {"custom|192.168.1.0/24:80;10.0.0.5", "10.0.0.6", false},
      {"custom|10.0.0.0/32", "10.0.0.1", false},
      {"custom|10.0.0.1/0", "10.0.0.1", true},
      {"custom", "10.0.0.1", false},
      {"custom|", "8.8.8.8", false},
      {"custom|;;", "8.8.8.8", false},
      // Malformed items are skipped, not turned into entries.
      {"custom|10.0.0.1/33;300.1.1.1;1.2.3.4:0;abc", "10.0.0.1", false},
      {"custom|10.0.0.1/33;300.1.1.1;1.2.3.4:0;abc", "255.255.255.255", false},
  };
  TunnelAddresses::Reset();
  for (const auto& c : cases) {
    SetPermission(c.text);
    EXPECT_EQ(IsAddressAllowed(A(c.address)), c.allowed) << c.text << " " << c.address;
  }
  // The permission outlives the test, so it goes back to the empty text for whichever test runs
  // next.
  SetPermission("");
}

TEST(Permission, EndpointsAndTexts) {
  // The three items cover a network with a port, an address with no port, and a port above 32767,
  // which would go wrong if it were kept in a signed 16-bit value.
  SetPermission("custom|192.168.1.0/24:80;10.0.0.5;10.1.2.3:50000");
  EXPECT_EQ(CurrentPermissionMode(), 6);
  EXPECT_TRUE(IsEndpointAllowed(A("192.168.1.7"), HostToNet16(80)));
  EXPECT_FALSE(IsEndpointAllowed(A("192.168.1.7"), HostToNet16(81)));
  // An item without a port admits the address on other ports too, here 22.
  EXPECT_TRUE(IsEndpointAllowed(A("10.0.0.5"), HostToNet16(22)));
  EXPECT_TRUE(IsEndpointAllowed(A("10.1.2.3"), HostToNet16(50000)));
  EXPECT_FALSE(IsEndpointAllowed(A("10.1.2.3"), HostToNet16(50001)));
  // The long text without a mode argument quotes the current list. Once a mode number is passed,
  // as in the lines with 6, the text is a general one and does not depend on the flag for that
  // mode.
  EXPECT_EQ(PermissionText(false), "Allow IPs 192.168.1.0/24:80;10.0.0.5;10.1.2.3:50000");
  EXPECT_EQ(PermissionText(true), "Whitelist");
  EXPECT_EQ(PermissionText(true, 6), "Allow whitelisted IPs Only");
  EXPECT_EQ(PermissionText(false, 6), "Allow whitelisted IPs Only");
  // A mode number outside the known range gives a placeholder text instead of failing.
  EXPECT_EQ(PermissionText(true, 9), "missing");
  EXPECT_EQ(PermissionText(false, 2), "Allow Local Network, no Internet");
  SetPermission("custom|;;");
  // The list is shown as it was typed, even when it holds no usable entry and so admits nobody.
  EXPECT_EQ(PermissionText(false), "Allow IPs ;;");
  SetPermission("all");
  EXPECT_TRUE(IsEndpointAllowed(A("10.0.0.1"), HostToNet16(1)));
  EXPECT_EQ(PermissionText(true), "All Access");
  SetPermission("");
}

TEST(Packet, BuildersAndChecksums) {
  // A UDP datagram with an odd payload: the checksum covers a zero pad byte
  // and verifies to 0 over pseudo-header + datagram; the IPv4 length has no pad.
  uint8_t data[3] = {1, 2, 3};
  // This buffer points at the array on the stack, so it is not among the ones released at the end.
  PacketBuffer payload{data, 3, false};
  PacketBuffer udp, ip;
  const uint32_t s = A("10.1.119.100"), d = A("10.1.119.101");
  BuildUdpPacket(&udp, payload, s, HostToNet16(53), d, HostToNet16(4000));
  // 8 header bytes plus 3 of payload. The pad byte checked next lies at index 11, just past the
  // length, so the buffer must have room for 12.
  ASSERT_EQ(udp.length, 11);
  EXPECT_EQ(udp.data[11], 0);
  // Summing a datagram together with its own correct checksum folds to zero, so this verifies the
  // stored value without computing it a second time.
  EXPECT_EQ(TransportChecksum(udp, s, d, kProtoUdp), 0);
  ASSERT_TRUE(BuildIpv4Packet(&ip, udp, s, d, kProtoUdp, 0));
  // 20 header bytes plus the 11 of the datagram. Had the pad byte been counted, the total would be
  // 32.
  EXPECT_EQ(ip.length, 31);
  EXPECT_EQ(wire::LoadBe16(ip.data + 2), 31);
  EXPECT_EQ(FoldChecksum(SumBigEndianWords(ip.data, 20, 0)), 0);
  EXPECT_EQ(ip.data[8], 46);
  // 0x40 is the "don't fragment" flag, with the other flags and the high bits of the fragment
  // offset zero.
  EXPECT_EQ(ip.data[6], 0x40);
  // An identification of 0 asks the builder to number the packet itself, so two such packets in a
  // row get consecutive values. The cast below lets 65535 be followed by 0 in the comparison.
  const uint16_t id1 = wire::LoadBe16(ip.data + 4);
  PacketBuffer ip2;
  ASSERT_TRUE(BuildIpv4Packet(&ip2, udp, s, d, kProtoUdp, 0));
  EXPECT_EQ(static_cast<uint16_t>(id1 + 1), wire::LoadBe16(ip2.data + 4));
  PacketBuffer ip3;
  // A non-zero identification is used as given, which lets an echo reply carry the number of its
  // request.
  ASSERT_TRUE(BuildIpv4Packet(&ip3, udp, s, d, kProtoUdp, 0x1234));
  EXPECT_EQ(wire::LoadBe16(ip3.data + 4), 0x1234);
  udp.Release();
  ip.Release();
  ip2.Release();
  ip3.Release();
}

TEST(Packet, WordSumsMatchTheWordByWordDefinition) {
  // RFC 1071 as written: big-endian 16-bit words, an odd last byte padded
  // with zero, carries folded, on top of a running sum.
  auto reference = [](const uint8_t* p, size_t n, uint32_t start) {
    // The sum needs 64 bits: 70000 bytes of 0xff add up to 35000 * 65535, about 2.29 billion, and
    // the high start value of about 4.29 billion takes that past 32 bits.
    uint64_t sum = start;
    for (size_t i = 0; i < n; i += 2) sum += uint32_t{p[i]} << 8 | (i + 1 < n ? p[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
  };
  // The functions under test may return sums that are folded to different degrees, so only the
  // fully folded values can be compared.
  auto folded = [](uint32_t sum) {
    uint64_t s = sum;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(s);
  };
  // The 8 spare bytes keep the longest case, 70000 bytes from offset 3, inside the buffer.
  std::vector<uint8_t> buffer(70000 + 8);
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The bytes come
  // from bit 16 upwards because the low bits of such a generator repeat after a short period.
  uint32_t state = 12345;
  for (auto& b : buffer) {
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 16);
  }
  std::vector<uint8_t> ones(70000, 0xff);
  struct Case {
    const uint8_t* data;
    size_t length;
    uint32_t start;
  };
  std::vector<Case> cases;
  for (size_t n :
       {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 20, 31, 33, 63, 64, 65, 1459, 1460, 1480, 4097, 65535, 70000}) {
    // The offsets give the functions data that does not start on a word boundary, which matters to
    // code that reads several bytes at once.
    for (size_t offset : {0, 1, 3}) {
      cases.push_back({buffer.data() + offset, n, 0});
      // This start value is 0x10000 short of the 32-bit maximum, so slightly more data than that
      // overflows a 32-bit sum, and a lost carry shows up as a wrong result.
      cases.push_back({buffer.data() + offset, n, 0xfffeffffu});
    }
    cases.push_back({ones.data(), n, 0});  // every word 0xffff: the carries pile up
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length << " start " << c.start);
    const uint16_t want = reference(c.data, c.length, c.start);
    EXPECT_EQ(folded(SumBigEndianWords(c.data, c.length, c.start)), want);
    // The copy with its sum in one pass: the same sum and the same bytes.
    std::vector<uint8_t> copy(c.length + 1, 0xa5);
    // The target has one byte more than the data, filled with 0xa5. If it still holds that value
    // after the copy, nothing was written past the end, even for length 0.
    EXPECT_EQ(folded(CopySumBigEndianWords(copy.data(), c.data, c.length, c.start)), want);
    EXPECT_EQ(std::memcmp(copy.data(), c.data, c.length), 0);
    EXPECT_EQ(copy[c.length], 0xa5);
    // Summed in two pieces split anywhere (as a segment's data is when it
    // wraps round the relay's ring), the parts add up to the whole.
    for (size_t split : {size_t{1}, c.length / 2, c.length / 2 + 1, c.length - 1}) {
      // Short lengths yield splits that leave one part empty. For length 0, `c.length - 1` wraps
      // to the largest size_t and is dropped here as well.
      if (split == 0 || split >= c.length) continue;
      const uint32_t first = SumBigEndianWords(c.data, split, c.start);
      // The second part starts from 0 because the running start value is already in the first.
      const uint32_t second = SumBigEndianWords(c.data + split, c.length - split, 0);
      // AddSumAt needs the split position because after an odd split the second part's bytes sit
      // in the other half of their words. For bytes 12 34 56 split at 1, the parts give 0x1200 and
      // 0x3456; with the latter swapped to 0x5634 the total is 0x6834, the same as 0x1234 +
      // 0x5600.
      EXPECT_EQ(folded(AddSumAt(first, second, split)), want) << "split " << split;
    }
  }
}

TEST(Packet, ParseRejectsBadHeaders) {
  // 29 bytes in all: 20 of IPv4 header, 8 of UDP header and 1 of data. The changes below are
  // measured against this size.
  std::vector<uint8_t> good = ClientPacket(kProtoUdp, A("8.8.8.8"), Udp(1, 2, {9}));
  Ipv4View v;
  ASSERT_TRUE(ParseIpv4Packet(good.data(), good.size(), &v));
  EXPECT_EQ(v.payload_length, 9u);
  // One header byte is overwritten per case. 0x44 claims a 16-byte header, below the minimum of
  // 20; 0x4f claims 60 bytes, more than the 29 there are; 0xff as the low length byte claims 255.
  // Fragments are refused whether they are marked by the flag or by a non-zero offset.
  struct Mut {
    const char* what;
    size_t at;
    uint8_t value;
  } muts[] = {{"version 6", 0, 0x65},      {"short header", 0, 0x44},    {"header past total", 0, 0x4f},
              {"more fragments", 6, 0x20}, {"fragment offset", 7, 0x01}, {"total past data", 3, 0xff}};
  for (const auto& m : muts) {
    // A fresh copy per case, so that one change cannot hide behind the one before it.
    auto p = good;
    p[m.at] = m.value;
    EXPECT_FALSE(ParseIpv4Packet(p.data(), p.size(), &v)) << m.what;
  }
  EXPECT_FALSE(ParseIpv4Packet(good.data(), 19, &v));
}

TEST(Dns, ParserRefusesMalformed) {
  DnsQuestion q;
  auto ok = DnsQueryBytes(0x1234, "a.example", 1);
  ASSERT_TRUE(ParseDnsQuestion(ok.data(), ok.size(), &q));
  EXPECT_EQ(q.name, "a.example");
  EXPECT_EQ(q.type, 1);
  EXPECT_TRUE(q.recursion_desired);
  // A query cut off at any point must be refused, from no bytes at all up to one byte short.
  for (size_t cut = 0; cut < ok.size(); ++cut) EXPECT_FALSE(ParseDnsQuestion(ok.data(), cut, &q)) << cut;
  auto compressed = ok;
  // Byte 12 is the first length byte of the name. Its two top bits set mark a compression pointer,
  // which the parser does not follow in a question.
  compressed[12] = 0xc0;
  EXPECT_FALSE(ParseDnsQuestion(compressed.data(), compressed.size(), &q));
  auto response = ok;
  // The top bit of the flags marks a response, so the parser takes in queries only.
  response[2] |= 0x80;
  EXPECT_FALSE(ParseDnsQuestion(response.data(), response.size(), &q));
  std::string longname;
  // The labels of 60 characters are within the limit of 63, so only the total is at fault: 5 * 61
  // + 2 + 1 = 308 bytes encoded, against the 255 that DNS allows.
  for (int i = 0; i < 5; ++i) longname += std::string(60, 'a') + ".";
  longname += "b";
  auto toolong = DnsQueryBytes(1, longname, 1);
  EXPECT_FALSE(ParseDnsQuestion(toolong.data(), toolong.size(), &q));
  auto root = DnsQueryBytes(1, "", 1);
  EXPECT_FALSE(ParseDnsQuestion(root.data(), root.size(), &q));
}

TEST(Dns, ReplyCopiesQuestionAndCarriesA) {
  DnsQuestion q;
  // The mixed case matters: the reply has to repeat the question byte for byte, including its
  // letters, as the comparison below checks.
  auto bytes = DnsQueryBytes(0xbeef, "Zr-Server", 1);
  ASSERT_TRUE(ParseDnsQuestion(bytes.data(), bytes.size(), &q));
  auto r = BuildDnsReply(q, kDnsNoError, A("10.1.119.100"));
  // The answer record takes 16 bytes: 2 for the name pointer, 2 type, 2 class, 4 time to live, 2
  // data length and 4 address.
  ASSERT_EQ(r.size(), bytes.size() + 16);
  EXPECT_EQ(wire::LoadBe16(r.data()), 0xbeef);
  // 0x81 is the response bit plus the "recursion desired" bit of the query. The 0x80 after it says
  // recursion is available, with result code 0 in the low four bits.
  EXPECT_EQ(r[2], 0x81);
  EXPECT_EQ(r[3], 0x80);
  EXPECT_EQ(wire::LoadBe16(r.data() + 6), 1);
  EXPECT_TRUE(std::equal(bytes.begin() + 12, bytes.end(), r.begin() + 12));
  const uint8_t* a = r.data() + bytes.size();
  // A compression pointer to offset 12, where the question's name starts, so the name is not
  // written twice.
  EXPECT_EQ(wire::LoadBe16(a), 0xc00c);
  EXPECT_EQ(wire::LoadBe32(a + 6), 21518u);
  EXPECT_EQ(wire::LoadNet32(a + 12), A("10.1.119.100"));
  auto nx = BuildDnsReply(q, kDnsNameError, 0);
  EXPECT_EQ(nx.size(), bytes.size());
  // The same "recursion available" bit with result code 3, a name error. Such a reply ends after
  // the question, hence the unchanged size above.
  EXPECT_EQ(nx[3], 0x83);
}

// The DNS answer of one query sent through the dispatch; empty on time-out.
std::vector<uint8_t> AskDns(RecordingSink& sink, const std::vector<uint8_t>& query, size_t before) {
  // `before` is the number of packets the sink already holds, so the answer is the one at that
  // index. The caller has to read it before sending, or a quick answer would be counted as an old
  // packet.
  auto p = ClientPacket(kProtoUdp, TunnelAddresses::Get().dns, Udp(5353, 53, query));
  HandleClientPacket(p.data(), p.size());
  if (!sink.WaitFor(before + 1, 2000)) return {};
  auto all = sink.Take();
  auto& pkt = all[before];
  Ipv4View v;
  EXPECT_TRUE(ParseIpv4Packet(pkt.data(), pkt.size(), &v));
  EXPECT_EQ(TransportChecksum(v.payload, v.payload_length, v.source, v.destination, kProtoUdp), 0);
  // Cuts off the 8-byte UDP header, which leaves the bare DNS message.
  return std::vector<uint8_t>(v.payload + 8, v.payload + v.payload_length);
}

// Type 28 (AAAA) for a known name gives success without a record rather than an error, so the name
// still counts as existing. Type 16 gives "not implemented", and reverse names give a name error
// whether asked as type 12 or 1. Under "lan" the resolved public address is not allowed, and the
// client is told that the name does not exist.
TEST_F(GatewayTest, DnsAnswersByType) {
  struct Case {
    const char* perm;
    std::string name;
    uint16_t type;
    uint8_t rcode;
    const char* address;  // nullptr: no answer record
  } cases[] = {
      {"", "zr-server", 1, 0, "10.1.119.100"},      {"", "ZORVANE_SERVER.localdomain", 1, 0, "10.1.119.100"},
      {"", "allowed.test", 1, 0, "93.184.216.34"},  {"", "missing.test", 1, 3, nullptr},
      {"lan", "allowed.test", 1, 3, nullptr},       {"", "allowed.test", 28, 0, nullptr},
      {"", "4.3.2.1.in-addr.arpa", 12, 3, nullptr}, {"", "1.0.0.127.in-addr.arpa", 1, 3, nullptr},
      {"", "allowed.test", 16, 4, nullptr},
  };
  uint16_t id = 100;
  for (const auto& c : cases) {
    SetPermission(c.perm);
    const size_t before = sink->Take().size();
    auto r = AskDns(*sink, DnsQueryBytes(++id, c.name, c.type), before);
    // Stops before the header fields are read, since a time-out gives an empty vector.
    ASSERT_GE(r.size(), 12u) << c.name;
    EXPECT_EQ(wire::LoadBe16(r.data()), id);
    EXPECT_EQ(r[3] & 0x0f, c.rcode) << c.name << " " << c.type;
    EXPECT_EQ(wire::LoadBe16(r.data() + 6), c.address ? 1 : 0) << c.name;
    if (c.address) {
      // With a single A record, the address is the last four bytes of the reply.
      EXPECT_EQ(wire::LoadNet32(r.data() + r.size() - 4), A(c.address));
    }
  }
  // Comes from the "lan" row: the name did resolve, but the filter turned its address down.
  EXPECT_TRUE(Logged("DNS denied - allowed.test"));
  // The built-in names never reach the name service.
  std::lock_guard<std::mutex> g(backend->m);
  for (auto& n : backend->asked) EXPECT_EQ(n.find("server"), std::string::npos) << n;
}

TEST_F(GatewayTest, DropsForeignAndUnwantedPackets) {
  // Not from the client, to the client, to loopback, other protocols, broadcast, NetBIOS.
  auto from_other = ClientPacket(kProtoUdp, TunnelAddresses::Get().dns, Udp(1, 53, DnsQueryBytes(5, "zr-server", 1)));
  wire::StoreNet32(from_other.data() + 12, A("10.1.119.50"));
  // The header is written again as a whole for the foreign source, so that the source is what sets
  // this packet apart from a DNS query that would be answered.
  WriteIpv4Header(from_other.data(), from_other.size() - 20, A("10.1.119.50"), TunnelAddresses::Get().dns, kProtoUdp,
                  1);
  HandleClientPacket(from_other.data(), from_other.size());
  auto to_loop = ClientPacket(kProtoUdp, A("127.0.0.1"), Udp(1, 9, {1}));
  HandleClientPacket(to_loop.data(), to_loop.size());
  auto bcast = ClientPacket(kProtoUdp, A("255.255.255.255"), Udp(1, 9, {1}));
  HandleClientPacket(bcast.data(), bcast.size());
  // Port 137 is dropped even though the gateway's own address is a permitted destination.
  auto netbios = ClientPacket(kProtoUdp, A("10.1.119.100"), Udp(1, 137, {1}));
  HandleClientPacket(netbios.data(), netbios.size());
  auto gre = ClientPacket(47, A("8.8.8.8"), {1, 2, 3, 4});
  HandleClientPacket(gre.data(), gre.size());
  auto mcast = ClientPacket(kProtoUdp, A("239.255.255.250"), Udp(1, 1900, {1}));
  HandleClientPacket(mcast.data(), mcast.size());
  // A dropped packet leaves no event to wait for, so the test allows some time in which a wrong
  // answer could still arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(sink->Take().empty());
  EXPECT_EQ(UdpRelayCount(), 0u);
  EXPECT_TRUE(Logged("Multicast denied - 239.255.255.250:1900"));
}

TEST_F(GatewayTest, PingRepliesAndDenials) {
  // An echo request with type 8, a zero checksum, identifier 0x1234, sequence 1 and three data
  // bytes. The odd length of 11 makes the reply's checksum cover a padded last word.
  std::vector<uint8_t> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'h', 'i', '!'};
  auto ping = ClientPacket(kProtoIcmp, A("10.1.119.100"), echo, 0x4242);
  HandleClientPacket(ping.data(), ping.size());
  ASSERT_TRUE(sink->WaitFor(1));
  auto reply = sink->Take()[0];
  Ipv4View v;
  ASSERT_TRUE(ParseIpv4Packet(reply.data(), reply.size(), &v));
  EXPECT_EQ(v.source, A("10.1.119.100"));
  // The reply carries the request's IPv4 identification instead of a number of the gateway's own.
  EXPECT_EQ(v.identification, 0x4242);
  ASSERT_EQ(v.payload_length, echo.size());
  EXPECT_EQ(v.payload[0], 0);
  EXPECT_EQ(FoldChecksum(SumBigEndianWords(v.payload, v.payload_length, 0)), 0);
  // The comparison starts at byte 4 because type and checksum differ between request and reply,
  // while identifier, sequence and data must come back unchanged.
  EXPECT_EQ(std::memcmp(v.payload + 4, echo.data() + 4, echo.size() - 4), 0);

  SetPermission("lan");
  auto denied = ClientPacket(kProtoIcmp, A("8.8.8.8"), echo);
  HandleClientPacket(denied.data(), denied.size());
  // Only the 8-byte header and no data: the gateway does not answer such a request, even for its
  // own address.
  std::vector<uint8_t> empty_echo = {8, 0, 0, 0, 0, 1, 0, 1};
  auto empty = ClientPacket(kProtoIcmp, A("10.1.119.100"), empty_echo);
  HandleClientPacket(empty.data(), empty.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Still only the first reply: neither the denied ping nor the empty one added a packet.
  EXPECT_EQ(sink->Take().size(), 1u);
  EXPECT_TRUE(Logged("Ping denied - 8.8.8.8"));
}

TEST_F(GatewayTest, LateAnswersOfAnEarlierClientAreDropped) {
  std::vector<uint8_t> echo = {8, 0, 0, 0, 0, 1, 0, 1, 'x'};
  auto ping = ClientPacket(kProtoIcmp, A("10.1.119.100"), echo);
  backend->ping_ok = true;
  // The client ends right after asking: the answer is for nobody.
  struct SlowBackend : FakeBackend {
    bool Ping(uint32_t, const uint8_t*, size_t) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return true;
    }
  };
  SetGatewayBackend(std::make_shared<SlowBackend>());
  HandleClientPacket(ping.data(), ping.size());
  ResetGateway();
  // A second sink plays the next client. An answer tied only to "the current sink" would end up
  // here.
  auto next = std::make_shared<RecordingSink>();
  SetClientPacketSink(next);
  // Twice as long as the backend's delay, so the late answer has come back by the time both sinks
  // are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(next->Take().empty());
  EXPECT_TRUE(sink->Take().empty());
}

// An echo channel the test drives: it records every request, answers at
// once or holds the reply until the test delivers it, or refuses the send.
class FakeChannel {
 public:
  enum Mode { kAnswerAtOnce, kHold, kRefuse };
  struct Sent {
    uint32_t address;
    uint16_t sequence;
    std::vector<uint8_t> data;
  };
  // A request is recorded even when it is refused, so tests can see that the gateway tried. An
  // immediate reply is queued without a notification: a TakeReply after the send finds it, but a
  // thread already waiting is not woken.
  bool Send(uint32_t address, uint16_t sequence, const void* data, size_t size) {
    std::lock_guard<std::mutex> g(m);
    const auto* d = static_cast<const uint8_t*>(data);
    sent.push_back({address, sequence, std::vector<uint8_t>(d, d + size)});
    if (mode == kRefuse) return false;
    if (mode == kAnswerAtOnce) replies.push_back({address, sequence, sent.back().data});
    return true;
  }
  // Hands out replies in the order they came and does not block; false means that none is waiting.
  bool TakeReply(os::IcmpEchoReply* reply) {
    std::lock_guard<std::mutex> g(m);
    if (replies.empty()) return false;
    *reply = replies.front();
    replies.erase(replies.begin());
    return true;
  }
  void WaitReadable(uint32_t ms) {
    std::unique_lock<std::mutex> g(m);
    // The flag makes a Kick count even when it comes before the wait begins. It is cleared
    // afterwards, so one Kick does not end later waits as well.
    cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !replies.empty() || kicked; });
    kicked = false;
  }
  // A reply as the network would hand it over, or only a wake-up.
  void Deliver(os::IcmpEchoReply reply) {
    std::lock_guard<std::mutex> g(m);
    replies.push_back(std::move(reply));
    cv.notify_all();
  }
  void Kick() {
    std::lock_guard<std::mutex> g(m);
    kicked = true;
    cv.notify_all();
  }
  std::vector<Sent> TakeSent() {
    std::lock_guard<std::mutex> g(m);
    return sent;
  }
  std::mutex m;
  std::condition_variable cv;
  Mode mode = kAnswerAtOnce;
  std::vector<Sent> sent;
  std::vector<os::IcmpEchoReply> replies;
  bool kicked = false;
};

class ChannelBackend : public FakeBackend {
 public:
  explicit ChannelBackend(std::shared_ptr<FakeChannel> c) : channel(std::move(c)) {}
  // The gateway owns the object it gets here and may destroy it at will. The forwarder therefore
  // only shares the real channel, so the test can go on delivering replies and reading the record.
  std::unique_ptr<os::IcmpEchoChannel> OpenEchoChannel() override {
    struct Forward : os::IcmpEchoChannel {
      std::shared_ptr<FakeChannel> c;
      bool Send(uint32_t a, uint16_t s, const void* d, size_t n) override { return c->Send(a, s, d, n); }
      bool TakeReply(os::IcmpEchoReply* r) override { return c->TakeReply(r); }
      void WaitReadable(uint32_t ms) override { c->WaitReadable(ms); }
    };
    auto f = std::make_unique<Forward>();
    f->c = channel;
    return f;
  }
  std::shared_ptr<FakeChannel> channel;
};

class EchoChannelTest : public GatewayTest {
 protected:
  void SetUp() override {
    // The base set-up installs a backend without a channel, so it has to run first and is then
    // overridden. The inherited `backend` member is not the one in use in these tests.
    GatewayTest::SetUp();
    channel = std::make_shared<FakeChannel>();
    SetGatewayBackend(std::make_shared<ChannelBackend>(channel));
  }
  // An echo request from the client: identifier and sequence of its own.
  std::vector<uint8_t> Ping(const char* to, uint16_t client_sequence, const std::string& data, uint16_t ident = 9) {
    // Identifier 0x5152 and the client's sequence number in big-endian order. The gateway sends
    // under a sequence number of its own, so a correct reply shows that it put the client's values
    // back.
    std::vector<uint8_t> echo = {
        8, 0, 0, 0, 0x51, 0x52, static_cast<uint8_t>(client_sequence >> 8), static_cast<uint8_t>(client_sequence)};
    echo.insert(echo.end(), data.begin(), data.end());
    return ClientPacket(kProtoIcmp, A(to), echo, ident);
  }
  void Send(const std::vector<uint8_t>& p) { HandleClientPacket(p.data(), p.size()); }
  // Log lines come from gateway threads without a signal, so this polls at 5 ms steps; the default
  // of 3000 gives 600 tries.
  bool WaitLogged(const std::string& line, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
      if (Logged(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  size_t CountLogged(const std::string& line) {
    std::lock_guard<std::mutex> g(log_m);
    return static_cast<size_t>(std::count(log.begin(), log.end(), line));
  }
  std::shared_ptr<FakeChannel> channel;
};

// The reply the client gets for `request`: from its destination, with its
// IPv4 identification, identifier, sequence number and data, checksum sound.
void ExpectEchoReply(const std::vector<uint8_t>& reply, const std::vector<uint8_t>& request) {
  // A failed ASSERT leaves only this function, not the test that called it.
  Ipv4View r, q;
  ASSERT_TRUE(ParseIpv4Packet(reply.data(), reply.size(), &r));
  ASSERT_TRUE(ParseIpv4Packet(request.data(), request.size(), &q));
  EXPECT_EQ(r.source, q.destination);
  EXPECT_EQ(r.destination, q.source);
  EXPECT_EQ(r.protocol, kProtoIcmp);
  EXPECT_EQ(r.identification, q.identification);
  ASSERT_EQ(r.payload_length, q.payload_length);
  EXPECT_EQ(r.payload[0], 0);
  EXPECT_EQ(r.payload[1], 0);
  EXPECT_EQ(std::memcmp(r.payload + 4, q.payload + 4, q.payload_length - 4), 0);
  EXPECT_EQ(FoldChecksum(SumBigEndianWords(r.payload, r.payload_length, 0)), 0);
}

TEST_F(EchoChannelTest, RepliesAnsweredAtOnceOrLaterAndRefusedSends) {
  struct Case {
    const char* name;
    FakeChannel::Mode mode;
    const char* to;
    const char* pinged;  // where the channel is asked to send
    bool answered;
    const char* log;
  };
  const Case cases[] = {
      {"reply already waiting", FakeChannel::kAnswerAtOnce, "93.184.216.34", "93.184.216.34", true,
       "Ping success - 93.184.216.34"},
      {"gateway address pinged on loopback", FakeChannel::kAnswerAtOnce, "10.1.119.100", "127.0.0.1", true,
       "Ping success - 10.1.119.100"},
      {"reply comes later", FakeChannel::kHold, "93.184.216.34", "93.184.216.34", true, "Ping success - 93.184.216.34"},
      {"send refused", FakeChannel::kRefuse, "93.184.216.34", "93.184.216.34", false, "Ping failed - 93.184.216.34"},
  };
  uint16_t client_sequence = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel->mode = c.mode;
    {
      std::lock_guard<std::mutex> g(log_m);
      // Several rows expect the same log text, so an old line left in place would satisfy the wait
      // of a later row.
      log.clear();
    }
    {
      std::lock_guard<std::mutex> g(sink->m);
      // Emptied so that the reply of this row is packet 0 again.
      sink->packets.clear();
    }
    const auto ping = Ping(c.to, client_sequence++, "abc", 0x4242);
    Send(ping);
    // The request is already in the record here because HandleClientPacket sends it before
    // returning. The record grows over the rows, so the newest entry is the last.
    auto sent = channel->TakeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().address, A(c.pinged));
    EXPECT_EQ(sent.back().data, std::vector<uint8_t>({'a', 'b', 'c'}));
    if (c.mode == FakeChannel::kHold) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(sink->Take().empty());
      // The test echoes the sequence number the gateway chose, as a real host would; without it
      // the reply would not be matched.
      channel->Deliver({sent.back().address, sent.back().sequence, sent.back().data});
    }
    if (c.answered) {
      ASSERT_TRUE(sink->WaitFor(1));
      ExpectEchoReply(sink->Take()[0], ping);
    } else {
      // A refused send leaves the client without any packet; the failure appears only in the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(sink->Take().empty());
    }
    EXPECT_TRUE(WaitLogged(c.log));
  }
}

TEST_F(EchoChannelTest, OnlyMatchingRepliesAnswerTheirOwnRequest) {
  channel->mode = FakeChannel::kHold;
  const auto first = Ping("93.184.216.34", 1, "first");
  const auto second = Ping("198.51.100.7", 2, "second");
  Send(first);
  Send(second);
  const auto sent = channel->TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  // Both requests share one channel, so their sequence numbers there must differ for the replies
  // to be told apart.
  EXPECT_NE(sent[0].sequence, sent[1].sequence);
  // Look-alikes first: another source, other data, a sequence nobody used.
  channel->Deliver({A("198.51.100.99"), sent[1].sequence, sent[1].data});
  // Six bytes, just like "second", so the length alone does not give it away and the content has
  // to be compared.
  channel->Deliver({sent[1].address, sent[1].sequence, {'o', 't', 'h', 'e', 'r', '!'}});
  // For non-zero sequence numbers the sum differs from both, which makes it one that neither
  // request uses.
  channel->Deliver({sent[1].address, static_cast<uint16_t>(sent[0].sequence + sent[1].sequence), sent[1].data});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sink->Take().empty());
  // Then the real replies, the later request's first.
  channel->Deliver({sent[1].address, sent[1].sequence, sent[1].data});
  channel->Deliver({sent[0].address, sent[0].sequence, sent[0].data});
  ASSERT_TRUE(sink->WaitFor(2));
  // The same reply again answers nothing: its request is done.
  channel->Deliver({sent[0].address, sent[0].sequence, sent[0].data});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto got = sink->Take();
  ASSERT_EQ(got.size(), 2u);
  // The replies reach the client in the order in which they were delivered, not in the order of
  // the requests.
  ExpectEchoReply(got[0], second);
  ExpectEchoReply(got[1], first);
}

TEST_F(EchoChannelTest, UnansweredPingsFailAfterTheirTimeAndTheCapHolds) {
  // The ping's time limit runs on this clock, while the sleeps below are real time that lets
  // gateway threads run.
  test::ScopedFakeClock clock;
  channel->mode = FakeChannel::kHold;
  // 32 at once; the 33rd is dropped without a send.
  for (uint16_t i = 0; i < 33; ++i) Send(Ping("93.184.216.34", i, "x"));
  EXPECT_EQ(channel->TakeSent().size(), 32u);
  // One millisecond short of 4000, so nothing may have failed yet. The further 2 ms bring it to
  // 4001, just past the limit.
  clock->Advance(3999);
  // Moving the fake clock does not wake a thread that waits on the channel, so the wake-up is
  // given by hand to make it look at the time again.
  channel->Kick();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountLogged("Ping failed - 93.184.216.34"), 0u);
  clock->Advance(2);
  channel->Kick();
  for (int i = 0; i < 600 && CountLogged("Ping failed - 93.184.216.34") < 32; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Exactly 32: the dropped 33rd ping is not reported as failed.
  EXPECT_EQ(CountLogged("Ping failed - 93.184.216.34"), 32u);
  // A reply after the time is up answers nothing; a new ping goes out and is answered.
  const auto first = channel->TakeSent()[0];
  channel->Deliver({first.address, first.sequence, first.data});
  channel->mode = FakeChannel::kAnswerAtOnce;
  const auto again = Ping("93.184.216.34", 40, "x");
  // This ping gets through only if the expired ones have given up their places under the cap of
  // 32.
  Send(again);
  ASSERT_TRUE(sink->WaitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto got = sink->Take();
  // One packet, and the check after it shows that it belongs to the new ping, so the late reply
  // was ignored.
  ASSERT_EQ(got.size(), 1u);
  ExpectEchoReply(got[0], again);
}

TEST_F(EchoChannelTest, ReplyAfterTheClientChangedReachesNobody) {
  channel->mode = FakeChannel::kHold;
  Send(Ping("93.184.216.34", 1, "x"));
  // The request is still unanswered when the client goes, so the channel and its waiting entry
  // outlive the reset.
  ResetGateway();
  auto next = std::make_shared<RecordingSink>();
  SetClientPacketSink(next);
  const auto sent = channel->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  channel->Deliver({sent[0].address, sent[0].sequence, sent[0].data});
  // The log line shows that the gateway did match the reply, so the empty sinks below mean it was
  // withheld from both clients, not that it is still on its way.
  EXPECT_TRUE(WaitLogged("Ping success - 93.184.216.34"));
  EXPECT_TRUE(next->Take().empty());
  EXPECT_TRUE(sink->Take().empty());
}

TEST_F(GatewayTest, TcpDeniedAndRefusedGetRst) {
  // A SYN to a closed loopback port through the gateway address, and one the filter denies.
  auto listener = os::Socket::Open(os::SocketKind::kTcp);
  ASSERT_TRUE(listener);
  // Port 0 lets the system pick a free port. Closing the socket afterwards gives a port on which a
  // connection is refused.
  ASSERT_EQ(listener->Bind({A("127.0.0.1"), 0}), 0);
  os::Ipv4Endpoint ep;
  ASSERT_EQ(listener->GetLocal(&ep), 0);
  listener.reset();  // the port is now closed
  std::vector<uint8_t> syn(24, 0);
  wire::StoreBe16(syn.data(), 40000);
  // Copied as it is because the port is already in network order; StoreBe16 would swap it on a
  // little-endian machine.
  std::memcpy(syn.data() + 2, &ep.port, 2);
  wire::StoreBe32(syn.data() + 4, 1000);
  // The header length is counted in 32-bit words in the upper four bits: 6 words are the 24 bytes
  // of this SYN, 20 plus one 4-byte option.
  syn[12] = 6 << 4;
  syn[13] = 0x02;
  wire::StoreBe16(syn.data() + 14, 65535);
  // The maximum segment size option: kind 2, length 4, value 0x05b4, which is 1460.
  syn[20] = 2;
  syn[21] = 4;
  syn[22] = 5;
  syn[23] = 0xb4;
  SetPermission("localhost");
  auto p = ClientPacket(kProtoTcp, A("10.1.119.100"), syn);
  HandleClientPacket(p.data(), p.size());
  auto q = ClientPacket(kProtoTcp, A("8.8.8.8"), syn);
  HandleClientPacket(q.data(), q.size());
  ASSERT_TRUE(sink->WaitFor(2));
  // The two resets may come in either order, so the loop checks only what holds for both.
  for (auto& pkt : sink->Take()) {
    Ipv4View v;
    ASSERT_TRUE(ParseIpv4Packet(pkt.data(), pkt.size(), &v));
    EXPECT_EQ(v.payload[13], 0x14);  // RST+ACK
    // A SYN takes up one sequence number, so the reset acknowledges 1000 + 1.
    EXPECT_EQ(wire::LoadBe32(v.payload + 8), 1001u);
    EXPECT_EQ(TransportChecksum(v.payload, v.payload_length, v.source, v.destination, kProtoTcp), 0);
  }
  EXPECT_TRUE(Logged("TCP denied - 8.8.8.8:" + std::to_string(NetToHost16(ep.port))));
}

TEST_F(GatewayTest, SynAckOptionsFollowTheClientsWindowScale) {
  // A real loopback listener behind the gateway address ("localhost" mode).
  auto listener = os::Socket::Open(os::SocketKind::kTcp);
  ASSERT_TRUE(listener);
  ASSERT_EQ(listener->Bind({A("127.0.0.1"), 0}), 0);
  // Nothing accepts the connections: the system completes them from the backlog, and 8 is enough
  // for the four cases.
  ASSERT_EQ(listener->Listen(8), 0);
  os::Ipv4Endpoint ep;
  ASSERT_EQ(listener->GetLocal(&ep), 0);
  SetPermission("localhost");
  // `header` is the TCP header length expected in the reply: 20 + 12 bytes of options when the
  // client offers a usable window scale, 20 + 8 when it does not.
  struct Case {
    std::vector<uint8_t> options;
    size_t header;
  } cases[] = {
      {{2, 4, 5, 0xb4, 1, 3, 3, 7}, 32},  // window scale 7
      {{2, 4, 5, 0xb4, 1, 3, 3, 0}, 28},  // scale 0: no scaling
      {{2, 4, 5, 0xb4, 0, 3, 3, 7}, 28},  // the end-of-list kind stops the parser
      {{2, 0, 5, 0xb4, 1, 3, 3, 7}, 28},  // a zero length ends the list
  };
  uint16_t port = 41000;
  for (const auto& c : cases) {
    const size_t before = sink->Take().size();
    std::vector<uint8_t> syn(20 + c.options.size(), 0);
    // A new source port per case makes each SYN a connection of its own, which is why four relays
    // are counted at the end.
    wire::StoreBe16(syn.data(), ++port);
    std::memcpy(syn.data() + 2, &ep.port, 2);
    wire::StoreBe32(syn.data() + 4, 0xfffffff0u);  // near the wrap of the sequence space
    syn[12] = static_cast<uint8_t>((syn.size() / 4) << 4);
    syn[13] = 0x02;
    wire::StoreBe16(syn.data() + 14, 65535);
    std::memcpy(syn.data() + 20, c.options.data(), c.options.size());
    auto p = ClientPacket(kProtoTcp, A("10.1.119.100"), syn);
    HandleClientPacket(p.data(), p.size());
    ASSERT_TRUE(sink->WaitFor(before + 1));
    auto pkt = sink->Take()[before];
    Ipv4View v;
    ASSERT_TRUE(ParseIpv4Packet(pkt.data(), pkt.size(), &v));
    EXPECT_EQ(v.source, A("10.1.119.100"));  // the client still sees the gateway address
    ASSERT_GE(v.payload_length, 20u);
    EXPECT_EQ(v.payload[13], 0x12);  // SYN+ACK
    // The start value plus one for the SYN. A start this close to the top of the range also shows
    // that the number is handled as unsigned.
    EXPECT_EQ(wire::LoadBe32(v.payload + 8), 0xfffffff1u);
    EXPECT_EQ(static_cast<size_t>(v.payload[12] >> 4) * 4, c.header);
    EXPECT_EQ(wire::LoadBe16(v.payload + 14), 64000);
    if (c.header == 32) {
      // Segment size 0x0596 (1430), a filler byte, window scale 4, two filler bytes and "selective
      // acknowledgement permitted": 12 bytes, a whole number of 32-bit words.
      const uint8_t want[12] = {2, 4, 5, 0x96, 1, 3, 3, 4, 1, 1, 4, 2};
      EXPECT_EQ(std::memcmp(v.payload + 20, want, 12), 0);
    }
    EXPECT_EQ(TransportChecksum(v.payload, v.payload_length, v.source, v.destination, kProtoTcp), 0);
  }
  EXPECT_EQ(TcpRelayCount(), 4u);
  // The count drops to zero by the time the call returns, so the reset does not leave relays to
  // end later.
  ResetGateway();
  EXPECT_EQ(TcpRelayCount(), 0u);
}

TEST_F(GatewayTest, UnicastUdpRelayPassesOnlyTheEndpointItSentTo) {
  // A loopback service behind the gateway address, and a stranger on another
  // loopback address that learns the relay's port and writes to it first.
  auto service = os::Socket::Open(os::SocketKind::kUdp);
  auto stranger = os::Socket::Open(os::SocketKind::kUdp);
  ASSERT_TRUE(service && stranger);
  ASSERT_EQ(service->Bind({A("127.0.0.1"), 0}), 0);
  ASSERT_EQ(stranger->Bind({A("127.0.0.2"), 0}), 0);
  // Without a time-out, a datagram that is not relayed would hang the test instead of failing it.
  service->SetRecvTimeoutMs(3000);
  os::Ipv4Endpoint at;
  ASSERT_EQ(service->GetLocal(&at), 0);
  SetPermission("all");
  auto p = ClientPacket(kProtoUdp, A("10.1.119.100"), Udp(40100, NetToHost16(at.port), {'h', 'i'}));
  HandleClientPacket(p.data(), p.size());
  uint8_t buffer[64];
  os::Ipv4Endpoint relay;
  // Besides the two bytes of "hi", this yields the relay's own port, which both the service and
  // the stranger then write to.
  ASSERT_EQ(service->RecvFrom(buffer, sizeof buffer, &relay), 2);
  EXPECT_EQ(UdpRelayCount(), 1u);
  const os::Ipv4Endpoint relay_at{A("127.0.0.1"), relay.port};
  ASSERT_EQ(stranger->SendTo("injected", 8, relay_at), 8);
  // Gives the stranger's datagram time to arrive first, so the relay meets it before any genuine
  // answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(service->SendTo("answer", 6, relay_at), 6);
  ASSERT_TRUE(sink->WaitFor(1));
  // Waits on after the first packet, so that a forwarded datagram from the stranger would still be
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto got = sink->Take();
  ASSERT_EQ(got.size(), 1u);
  Ipv4View v;
  ASSERT_TRUE(ParseIpv4Packet(got[0].data(), got[0].size(), &v));
  ASSERT_EQ(v.payload_length, 8u + 6u);
  EXPECT_EQ(v.source, A("10.1.119.100"));  // 127.0.0.1 reads as the gateway address
  EXPECT_EQ(v.destination, TunnelAddresses::Get().client);
  // The source port the client sees is the one it sent to, and the destination below is its own
  // 40100, so the reply fits its socket.
  EXPECT_EQ(wire::LoadNet16(v.payload), at.port);
  EXPECT_EQ(wire::LoadBe16(v.payload + 2), 40100);
  EXPECT_EQ(std::memcmp(v.payload + 8, "answer", 6), 0);
}

}  // namespace
}  // namespace zr
