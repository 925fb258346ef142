// libFuzzer target: the WS-Discovery readers (ProbeMatches and
// ResolveMatches answers, the metadata answer of both device types) and the
// service-address reader. The first byte picks the reader; the rest is the
// received text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/discovery/device_map.h"
#include "shell/discovery/wsd_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto any = [](std::string_view) { return true; };
  zr::WsdMatch m;
  switch (data[0] % 4) {
    case 0:
    case 1: {
      const auto kind = data[0] % 4 == 0 ? zr::WsdMatchKind::kProbe : zr::WsdMatchKind::kResolve;
      const zr::WsdMatchResult r = zr::ReadWsdMatch(text, kind, any, &m);
      if (r == zr::WsdMatchResult::kMatch) {
        if (m.xaddrs.rfind("http://", 0) != 0 || m.endpoint.empty()) __builtin_trap();
        zr::HttpUrl url;
        if (zr::SplitXAddrs(m.xaddrs, &url)) {
          if (url.host.empty() || url.port == 0 || url.path.empty() || url.path[0] != '/') __builtin_trap();
          // The request carries no line break but its own.
          const std::string req = zr::BuildMetadataRequest(url, zr::BuildMetadataBody(m.endpoint, "a", "b"));
          if (req.find("\r\n") < req.find(" HTTP/1.1\r\n")) __builtin_trap();
        }
      }
      break;
    }
    default: {
      std::string name;
      zr::ReadDeviceName(text, data[0] % 4 == 2 ? zr::kDeviceComputer : zr::kDevicePrinter, &name);
      break;
    }
  }
  return 0;
}
