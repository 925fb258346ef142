// Fuzzes the FrameBatch walker that the main program runs over every READ of
// the adapter's control device: records must stay inside the batch, in
// order, and the walk must stop at the first length that passes the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zr/os/adapter_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* next = data;
  size_t consumed = 0;
  uint32_t sum = 0;
  size_t n = zr::os::ForEachBatchFrame(data, size, [&](const uint8_t* frame, size_t length) {
    // Each frame follows its length field directly, inside the batch.
    if (frame != next + 4 || frame + length > data + size) std::abort();
    for (size_t i = 0; i < length; ++i) sum += frame[i];  // touch every byte
    next = frame + length;
    consumed += 4 + length;
  });
  if (consumed > size || (n == 0 && consumed != 0)) std::abort();
  (void)sum;
  return 0;
}
