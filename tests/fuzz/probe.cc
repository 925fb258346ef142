// Fuzzes the hole-punching datagram parser (probes and replies).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/wan/cloud_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto p = zr::ParseHolePunchProbe(data, size)) {
    if (!p->reply && p->number > 7) std::abort();
  }
  return 0;
}
