// Fuzzes the address-server reply parser (the decrypted datagram) with a
// marker taken from the input's first bytes, so both the match and the
// mismatch paths are reached.
#include <cstddef>
#include <cstdint>

#include "engine/wan/cloud_messages.h"
#include "zr/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t marker = size >= 4 ? zr::wire::LoadLe32(data) : 0x5A3C1E0F;
  (void)zr::ParseAddressReply(data, size, marker);
  (void)zr::ParseAddressReply(data, size, 0x5A3C1E0F);
  return 0;
}
