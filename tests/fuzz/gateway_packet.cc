// libFuzzer target: client packets into HandleClientPacket.
//
// The input is a sequence of packets, each preceded by a 2-byte big-endian
// length. The permission filter denies every destination ("custom|" with an
// empty list), so no real socket is ever opened; the name service and the
// ping service are fakes and the sink only counts. What is exercised: the
// IPv4 checks, the TCP/UDP/ICMP header checks, the SYN option parser and
// refusal, the UDP drop rules, and the whole DNS proxy (parse, answers,
// resolver threads, pending table).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/gateway/gateway.h"
#include "engine/gateway/permission.h"
#include "engine/proto/tunnel_addresses.h"

namespace {

class CountingSink : public zr::ClientPacketSink {
 public:
  bool SendPacketToClient(const uint8_t*, size_t length) override {
    if (length == 0) __builtin_trap();
    return true;
  }
};

class FakeBackend : public zr::GatewayBackend {
 public:
  uint32_t Resolve(const std::string& name) override { return name.size() & 1 ? 0x0100007f : 0; }
  std::unique_ptr<zr::os::IcmpEchoChannel> OpenEchoChannel() override { return nullptr; }
  bool Ping(uint32_t, const uint8_t*, size_t) override { return true; }
};

bool Init() {
  zr::TunnelAddresses::Reset();
  zr::SetPermission("custom|");
  zr::SetGatewayBackend(std::make_shared<FakeBackend>());
  zr::SetClientPacketSink(std::make_shared<CountingSink>());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Init();
  (void)ready;
  const uint32_t client = zr::TunnelAddresses::Get().client;
  while (size >= 2) {
    size_t n = static_cast<size_t>(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    if (n > size) n = size;
    // Most packets should pass the source check: stamp the client's address
    // into a copy when the packet is long enough.
    uint8_t packet[2048];
    const size_t m = n < sizeof packet ? n : sizeof packet;
    for (size_t i = 0; i < m; ++i) packet[i] = data[i];
    if (m >= 16) __builtin_memcpy(packet + 12, &client, 4);
    zr::HandleClientPacket(packet, m);
    data += n;
    size -= n;
  }
  return 0;
}
