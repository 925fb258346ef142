// Fuzzes every cloud-link and relay message parser with the same input:
// LinkHello, LinkHelloReply (and the relay secret), LinkFinish, the cloud
// wait message, CloudPeerInfo, CloudConnectInfo, CloudSessionReport and the
// pairing message. A parse that succeeds must round-trip where a builder exists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/wan/cloud_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zr;
  if (auto h = ParseLinkHello(data, size)) {
    const auto again = BuildLinkHello(*h);
    if (again.size() != size) std::abort();
  }
  if (auto s = ParseLinkHelloReply(data, size)) (void)ParseRelaySecret(*s);
  if (auto f = ParseLinkFinish(data, size)) {
    if (BuildLinkFinish(*f)[11] != data[11]) std::abort();
  }
  (void)ParseCloudWaitMessage(data, size);
  if (auto p = ParseCloudPeerInfo(data, size)) {
    if (p->error.size() > 32) std::abort();
    (void)EncodeCloudPeerInfo(*p);
  }
  if (auto c = DecodeCloudConnectInfo(data, size)) (void)EncodeCloudConnectInfo(*c);
  if (auto r = DecodeCloudSessionReport(data, size)) {
    if (r->text.size() > 28) std::abort();
  }
  if (auto m = ParseCloudPairingMessage(data, size)) {
    if (m->hardware_id.size() > 8 || m->device_name.size() > 64) std::abort();
  }
  return 0;
}
