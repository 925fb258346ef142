// libFuzzer target: the DNS proxy's query parser and the reply builder.
#include <cstddef>
#include <cstdint>

#include "engine/gateway/dns_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zr::DnsQuestion q;
  if (!zr::ParseDnsQuestion(data, size, &q)) return 0;
  if (q.name.empty() || q.name.size() > 255 || q.question.size() + 12 > size) __builtin_trap();
  auto reply = zr::BuildDnsReply(q, zr::kDnsNoError, 0x0100007f);
  if (reply.size() != 12 + q.question.size() + 16) __builtin_trap();
  return 0;
}
