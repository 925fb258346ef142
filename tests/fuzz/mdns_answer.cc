// libFuzzer target: the mDNS answer reader (header, questions, the three
// record sections, PTR names with compression pointers). The first two bytes
// are the query id the answer must carry; every name reported must fit the
// length cap and end before the SMB service suffix.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/discovery/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t id = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const int walked = zr::ParseMdnsResponse(data, size, id, [](const std::string& host) {
    if (host.size() + 16 > zr::kMaxDnsNameChars) __builtin_trap();
  });
  if (walked < 0 || static_cast<size_t>(walked) * 11 > size) __builtin_trap();
  std::string name;
  if (size > 2 && zr::DecodeDnsName(data, size, data[0] % size, &name) && name.size() > zr::kMaxDnsNameChars)
    __builtin_trap();
  return 0;
}
