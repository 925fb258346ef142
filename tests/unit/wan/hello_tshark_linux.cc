// tshark as the independent reader of the link opening: a LinkHello written
// into a pcap (raw IPv4, one TCP segment to port 443) must decode as a TLS
// 1.0 ClientHello with the eight cipher suites in order and the host name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/random.h"
#include "engine/wan/cloud_messages.h"

namespace zr {
namespace {

// A LinkHello with random fields is wrapped in hand-made IPv4 and TCP headers, saved as a capture
// file with one packet, and dissected by tshark, whose printed fields are then searched. Put16
// writes the header fields high byte first, as network headers need, and RunCommand collects the
// output. The capture must be closed before tshark starts and may be removed only after it has
// finished.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(LinkHelloTshark, DecodesAsTls10ClientHello) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark not installed";
  LinkHelloFields f;
  f.unix_time = 0x65000000;
  RandomBytes(28, f.random.data());
  f.r = RandomBlock16();
  f.encrypted_v = RandomBlock16();
  f.host_name = "link-0123456789ab.test";
  const std::vector<uint8_t> hello = BuildLinkHello(f);
  ASSERT_EQ(hello.size(), kLinkHelloSize);

  // 40 bytes are 20 of IPv4 header and 20 of TCP header, neither with options. Fields not set
  // below stay zero, checksums included, which is why the command turns TCP checksum checking off.
  std::vector<uint8_t> pkt(40 + hello.size(), 0);
  // Version 4 in the high half, a header of 5 words (20 bytes) in the low half.
  pkt[0] = 0x45;
  Put16(pkt, 2, uint16_t(40 + hello.size()));
  pkt[8] = 64;
  // Protocol 6 is TCP.
  pkt[9] = 6;
  const uint8_t src[4] = {127, 0, 0, 1}, dst[4] = {127, 0, 0, 2};
  std::memcpy(&pkt[12], src, 4);
  std::memcpy(&pkt[16], dst, 4);
  Put16(pkt, 20, 40000);
  Put16(pkt, 22, 443);
  pkt[32] = 0x50;  // data offset 5 words
  pkt[33] = 0x18;  // PSH ACK
  Put16(pkt, 34, 65535);
  std::memcpy(&pkt[40], hello.data(), hello.size());

  const auto path = std::filesystem::temp_directory_path() / ("zr-hello-" + std::to_string(getpid()) + ".pcap");
  {
    std::ofstream o(path, std::ios::binary);
    // The words are written in host order, and a reader learns that order from the first one. On a
    // little-endian host 0x00040002 lays out as major version 2, then minor version 4.
    const uint32_t gh[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 101};  // raw IP
    o.write(reinterpret_cast<const char*>(gh), 4);
    o.write(reinterpret_cast<const char*>(&gh[1]), 20);
    // The record header holds seconds, microseconds, captured length and original length; the
    // lengths are equal because nothing was cut.
    const uint32_t rh[4] = {1, 0, uint32_t(pkt.size()), uint32_t(pkt.size())};
    o.write(reinterpret_cast<const char*>(rh), 16);
    o.write(reinterpret_cast<const char*>(pkt.data()), std::streamsize(pkt.size()));
  }
  const std::string out =
      RunCommand("/usr/bin/tshark -r " + path.string() +
                 " -o tcp.check_checksum:FALSE -d tcp.port==443,tls -T fields -E separator='|' -e tls.record.version "
                 "-e tls.handshake.type -e tls.handshake.version -e tls.handshake.ciphersuite "
                 "-e tls.handshake.extensions_server_name 2>/dev/null");
  std::filesystem::remove(path);
  // The fields come in the order of the -e options: record version, handshake type 1
  // (ClientHello), then handshake version.
  EXPECT_NE(out.find("0x0301|1|0x0301|"), std::string::npos) << out;
  EXPECT_NE(out.find("0x002f,0x0035,0x0005,0x000a,0xc013,0xc014,0xc009,0xc00a"), std::string::npos) << out;
  EXPECT_NE(out.find("|link-0123456789ab.test"), std::string::npos) << out;
}

}  // namespace
}  // namespace zr
