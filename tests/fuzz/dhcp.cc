// Fuzzes the DHCP answer builder with raw DHCP messages (options walk,
// option 53 and 50 lengths): it must read only the given bytes and answer
// only with the types it knows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/adapter/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t out[zr::kDhcpAnswerSize];
  const zr::TunnelAddressSet addresses = zr::TunnelAddresses::Defaults();
  const zr::DhcpAnswerType t = zr::BuildDhcpAnswer(data, size, addresses, out);
  switch (t) {
    case zr::DhcpAnswerType::kNone:
      break;
    case zr::DhcpAnswerType::kOffer:
    case zr::DhcpAnswerType::kAck:
    case zr::DhcpAnswerType::kNak:
      if (size < 240 || out[0] != 2 || out[242] != static_cast<uint8_t>(t)) std::abort();
      break;
    default:
      std::abort();
  }
  return 0;
}
