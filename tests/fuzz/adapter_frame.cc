// Fuzzes the adapter's frame classifier with whole Ethernet frames: a
// tunnelled packet must lie inside the frame, and every answer (ARP frame,
// DHCP packet) must have its fixed size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/adapter/frames.h"

namespace {

class Check : public zr::FrameResponder {
 public:
  void WriteFrame(const uint8_t*, size_t n) override {
    if (n != zr::kArpAnswerFrame) std::abort();
  }
  void WritePacket(const uint8_t*, size_t n) override {
    if (n != 28 + zr::kDhcpAnswerSize) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zr::FrameContext ctx;
  ctx.adapter_mac = {0x02, 0x50, 0xF2, 1, 2, 3};
  // Let the input pick a client address now and then, so that the tunnel
  // rows are reached.
  if (size >= 30) std::memcpy(&ctx.addresses.client, data + 26, 4);
  Check check;
  zr::PacketBuffer p = zr::HandleAdapterFrame(data, size, ctx, &check);
  if (p.data && (p.data < data + 14 || p.data + p.length > data + size || p.owned)) std::abort();
  return 0;
}
