// TUN/TAP offloads: a large TCP segment is cut into the packets it stands
// for (sequence numbers, identifications, flags, checksums that verify),
// partial checksums are completed, and joining then cutting again gives
// back exactly the packets that were joined, on a TUN (no link header) and a
// TAP (Ethernet header), with what must not be joined left alone; the
// gather form writes the same bytes.
#include "zr/os/tun_offload.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "zr/wire.h"

namespace zr::os::tun_offload {
namespace {

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80, kSyn = 0x02;

// The one's-complement sum of big-endian words, folded.
uint32_t Fold(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += wire::LoadBe16(p + i);
  if (n & 1) s += uint32_t{p[n - 1]} << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return s;
}
bool IpChecksumOk(const uint8_t* ip) { return Fold(ip, 20) == 0xFFFF; }
bool TransportChecksumOk(const uint8_t* ip) {
  const size_t total = wire::LoadBe16(ip + 2);
  uint32_t pseudo = Fold(ip + 12, 8, ip[9] + static_cast<uint32_t>(total - 20));
  return Fold(ip + 20, total - 20, pseudo) == 0xFFFF;
}

struct Segment {
  uint32_t src = 0x0A000001, dst = 0x0A000002;
  uint16_t sport = 40000, dport = 5201, id = 100;
  uint32_t seq = 1000, ack = 77;
  uint8_t flags = kAck;
  size_t payload = 1448;
  uint8_t fill = 0;
  bool options = true;  // 12 bytes of timestamps
};

// A frame (with `link` bytes of Ethernet header) of one valid TCP segment.
std::vector<uint8_t> Make(const Segment& s, size_t link) {
  const size_t th = s.options ? 32 : 20;
  std::vector<uint8_t> f(link + 20 + th + s.payload);
  if (link) {
    for (int i = 0; i < 12; ++i) f[static_cast<size_t>(i)] = static_cast<uint8_t>(0x10 + i);
    f[12] = 0x08;
  }
  uint8_t* ip = f.data() + link;
  ip[0] = 0x45;
  wire::StoreBe16(ip + 2, static_cast<uint16_t>(20 + th + s.payload));
  wire::StoreBe16(ip + 4, s.id);
  ip[6] = 0x40;
  ip[8] = 64;
  ip[9] = 6;
  wire::StoreBe32(ip + 12, s.src);
  wire::StoreBe32(ip + 16, s.dst);
  uint8_t* tcp = ip + 20;
  wire::StoreBe16(tcp, s.sport);
  wire::StoreBe16(tcp + 2, s.dport);
  wire::StoreBe32(tcp + 4, s.seq);
  wire::StoreBe32(tcp + 8, s.ack);
  tcp[12] = static_cast<uint8_t>((th / 4) << 4);
  tcp[13] = s.flags;
  wire::StoreBe16(tcp + 14, 501);
  if (s.options) {
    tcp[20] = 1;
    tcp[21] = 1;
    tcp[22] = 8;
    tcp[23] = 10;
    wire::StoreBe32(tcp + 24, 123456);
    wire::StoreBe32(tcp + 28, 654321);
  }
  for (size_t i = 0; i < s.payload; ++i) tcp[th + i] = static_cast<uint8_t>(s.fill + i * 7);
  wire::StoreBe16(ip + 10, static_cast<uint16_t>(~Fold(ip, 20)));
  const uint32_t pseudo = Fold(ip + 12, 8, 6 + static_cast<uint32_t>(th + s.payload));
  wire::StoreBe16(tcp + 16, static_cast<uint16_t>(~Fold(tcp, th + s.payload, pseudo)));
  return f;
}

// Cuts what WriteJoined wrote, as the kernel would on receive.
std::vector<std::vector<uint8_t>> Recut(const std::vector<std::vector<uint8_t>>& written, size_t link) {
  std::vector<std::vector<uint8_t>> out;
  for (auto w : written) {
    Expand(w.data() + kVnetHeader, w.size() - kVnetHeader, LoadVnetHeader(w.data()), link,
           [&](const uint8_t* p, size_t n) { out.emplace_back(p, p + n); });
  }
  return out;
}

TEST(TunOffload, ALargeSegmentIsCutIntoValidPackets) {
  for (size_t link : {size_t{0}, size_t{14}}) {
    SCOPED_TRACE(link);
    Segment big;
    big.payload = 3 * 1448 + 500;
    big.flags = kAck | kPsh | kFin | kCwr;
    std::vector<uint8_t> f = Make(big, link);
    VnetHeader h;
    h.flags = kNeedsChecksum;
    h.gso_type = kGsoTcpV4;
    h.gso_size = 1448;
    std::vector<std::vector<uint8_t>> got;
    Expand(f.data(), f.size(), h, link, [&](const uint8_t* p, size_t n) { got.emplace_back(p, p + n); });
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      Segment want = big;
      want.seq = big.seq + static_cast<uint32_t>(i * 1448);
      want.id = static_cast<uint16_t>(big.id + i);
      want.payload = i < 3 ? 1448 : 500;
      want.fill = static_cast<uint8_t>(big.fill + i * 1448 * 7);
      want.flags = static_cast<uint8_t>(kAck | (i == 0 ? kCwr : 0) | (i == 3 ? kPsh | kFin : 0));
      EXPECT_EQ(got[i], Make(want, link));
      EXPECT_TRUE(IpChecksumOk(got[i].data() + link));
      EXPECT_TRUE(TransportChecksumOk(got[i].data() + link));
    }
    // A large segment of a kind it does not cut is dropped.
    h.gso_type = 3;  // UDP
    size_t calls = 0;
    Expand(f.data(), f.size(), h, link, [&](const uint8_t*, size_t) { ++calls; });
    EXPECT_EQ(calls, 0u);
  }
}

TEST(TunOffload, PartialChecksumsAreCompleted) {
  for (size_t link : {size_t{0}, size_t{14}}) {
    SCOPED_TRACE(link);
    std::vector<uint8_t> f = Make(Segment{}, link);
    uint8_t* ip = f.data() + link;
    // The field as an offloading sender leaves it: the pseudo-header's sum.
    const size_t tcp_length = wire::LoadBe16(ip + 2) - 20u;
    wire::StoreBe16(ip + 36, static_cast<uint16_t>(Fold(ip + 12, 8, 6 + static_cast<uint32_t>(tcp_length))));
    ASSERT_FALSE(TransportChecksumOk(ip));
    VnetHeader h;
    h.flags = kNeedsChecksum;
    h.csum_start = static_cast<uint16_t>(link + 20);
    h.csum_offset = 16;
    std::vector<uint8_t> got;
    Expand(f.data(), f.size(), h, link, [&](const uint8_t* p, size_t n) { got.assign(p, p + n); });
    EXPECT_EQ(got, Make(Segment{}, link));
  }
}

TEST(TunOffload, JoiningThenCuttingGivesBackThePackets) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    size_t writes;  // what reaches the device
  };
  auto run = [](uint32_t seq, uint16_t id, int count, size_t last = 1448) {
    std::vector<Segment> out;
    for (int i = 0; i < count; ++i) {
      Segment s;
      s.seq = seq + static_cast<uint32_t>(i) * 1448;
      s.id = static_cast<uint16_t>(id + i);
      s.fill = static_cast<uint8_t>(i * 1448 * 7);
      if (i == count - 1) s.payload = last;
      out.push_back(s);
    }
    return out;
  };
  std::vector<Case> cases;
  cases.push_back({"one run", run(1000, 100, 5), 1});
  cases.push_back({"a short segment ends the run", run(1000, 100, 3, 600), 1});
  {
    auto s = run(1000, 100, 4);
    s[2].seq += 1;  // a gap: two runs
    s[3].seq += 1;
    cases.push_back({"a gap in the sequence", s, 2});
  }
  {
    auto a = run(1000, 100, 2);
    auto b = run(50000, 300, 2);
    for (auto& x : b) x.sport = 40001;
    std::vector<Segment> s = {a[0], b[0], a[1], b[1]};
    cases.push_back({"two connections interleaved", s, 4});
  }
  {
    auto s = run(1000, 100, 3);
    s[1].flags = kAck | kSyn;
    cases.push_back({"a flag other than ACK and PSH", s, 3});
  }
  {
    auto s = run(1000, 100, 3);
    s[1].ack = 78;
    cases.push_back({"another acknowledgement", s, 3});
  }
  {
    auto s = run(1000, 100, 2);
    s.insert(s.begin() + 1, Segment{});
    s[1].payload = 0;  // a bare ACK between
    cases.push_back({"no payload", s, 3});
  }
  {
    auto s = run(1000, 100, 50);  // past the largest joined segment
    cases.push_back({"longer than one joined segment", s, 2});
  }
  for (size_t link : {size_t{0}, size_t{14}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (link ? " (TAP)" : " (TUN)"));
      std::deque<std::vector<uint8_t>> batch;
      for (const Segment& s : c.segments) batch.push_back(Make(s, link));
      std::vector<uint8_t> scratch;
      std::vector<std::vector<uint8_t>> written;
      WriteJoined(batch, link, &scratch, [&](const uint8_t* p, size_t n) { written.emplace_back(p, p + n); });
      EXPECT_EQ(written.size(), c.writes);
      for (const auto& w : written) {
        EXPECT_LE(w.size() - kVnetHeader - link, 65535u);
        EXPECT_TRUE(IpChecksumOk(w.data() + kVnetHeader + link));
      }
      std::vector<std::vector<uint8_t>> again = Recut(written, link);
      EXPECT_EQ(again, std::vector<std::vector<uint8_t>>(batch.begin(), batch.end()));
      // The gather form writes the same bytes, its pieces one after another,
      // and leaves the frames where they lie as they were.
      std::vector<Piece> frames;
      for (const auto& f : batch) frames.push_back({f.data(), f.size()});
      const std::deque<std::vector<uint8_t>> before = batch;
      std::vector<std::vector<uint8_t>> gathered;
      WriteJoined(frames.data(), frames.size(), link, &scratch, [&](const Piece* pieces, size_t n) {
        gathered.emplace_back();
        for (size_t k = 0; k < n; ++k)
          gathered.back().insert(gathered.back().end(), pieces[k].data, pieces[k].data + pieces[k].size);
      });
      EXPECT_EQ(gathered, written);
      EXPECT_EQ(batch, before);
    }
  }
  // On a TAP, frames to another MAC, or not IPv4, are never joined.
  std::deque<std::vector<uint8_t>> batch;
  for (const Segment& s : run(1000, 100, 3)) batch.push_back(Make(s, 14));
  batch[1][0] ^= 1;
  batch.push_back(std::vector<uint8_t>(60, 0));
  std::vector<uint8_t> scratch;
  size_t writes = 0;
  WriteJoined(batch, 14, &scratch, [&](const uint8_t*, size_t) { ++writes; });
  EXPECT_EQ(writes, 4u);
}

}  // namespace
}  // namespace zr::os::tun_offload
